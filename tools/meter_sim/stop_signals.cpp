/*
 * Turns the stop signals into a flag that waits and sleeps notice. The constructor blocks the
 * signals and installs a handler that sets the flag; each wait unblocks them through ppoll just
 * while it lasts. The flag is process-wide and is not cleared here, so once a stop has been
 * requested, later waits and sleeps return at once.
 */
#include "stop_signals.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace meter_sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;

// Runs as a signal handler, so it does nothing beyond storing to a volatile sig_atomic_t.
extern "C" void request_stop(int) {
  g_stop = 1;
}

constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

timespec to_timespec(std::chrono::microseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec result{};
  result.tv_sec = static_cast<time_t>(seconds.count());
  // The remainder is below one second, which keeps tv_nsec under 1,000,000,000: 1,500,000
  // microseconds give 1 s and 500,000,000 ns.
  result.tv_nsec = static_cast<long>((duration - seconds).count() * 1000);
  return result;
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t stop_set;
  sigemptyset(&stop_set);
  for (int signal_number : kStopSignals) sigaddset(&stop_set, signal_number);
  if (sigprocmask(SIG_BLOCK, &stop_set, &blocked_before_) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigprocmask");
  }
  // Built from the caller's mask, so other signals it had blocked stay blocked during a wait.
  while_waiting_ = blocked_before_;
  for (int signal_number : kStopSignals) sigdelset(&while_waiting_, signal_number);

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
}

StopSignals::~StopSignals() {
  sigprocmask(SIG_SETMASK, &blocked_before_, nullptr);
}

bool StopSignals::stop_requested() const {
  return g_stop != 0;
}

bool StopSignals::wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout,
                                short& events) {
  events = 0;
  if (stop_requested()) return false;
  pollfd watched{fd, POLLIN, 0};
  timespec limit{};
  if (timeout) limit = to_timespec(*timeout);
  // ppoll swaps the mask and starts waiting atomically, so a signal pending since the check above
  // interrupts it at once. A null limit waits without end.
  const int ready = ppoll(&watched, 1, timeout ? &limit : nullptr, &while_waiting_);
  if (ready < 0) {
    if (errno == EINTR) return false;
    throw std::system_error(errno, std::generic_category(), "ppoll");
  }
  events = watched.revents;
  return ready > 0;
}

void StopSignals::sleep_for(std::chrono::microseconds duration) {
  sleep_until(std::chrono::steady_clock::now() + duration);
}

void StopSignals::sleep_until(std::chrono::steady_clock::time_point when) {
  while (!stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        when - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const timespec limit = to_timespec(left);
    // May wake early on a signal; the loop then checks the flag and recomputes what is left.
    ppoll(nullptr, 0, &limit, &while_waiting_);
  }
}

}  // namespace meter_sim
