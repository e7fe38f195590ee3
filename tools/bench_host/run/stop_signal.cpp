/*
 * Turns termination signals into a flag that callers poll; nothing here clears it again.
 */
#include "stop_signal.h"

#include <csignal>

namespace bench_host {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void note_stop(int) {
  g_stop = 1;
}

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a blocking read or wait fails with EINTR, so its caller gets to check the
  // flag.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void install_hangup_handler() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGHUP, &action, nullptr);
}

bool stop_requested() {
  return g_stop != 0;
}

}  // namespace bench_host
