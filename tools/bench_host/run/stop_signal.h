// SIGINT and SIGTERM end a run cleanly: the handler only notes the request and
// the loop, which never waits long, finishes what it holds and returns.
#pragma once

namespace bench_host {

// Installs the handlers, without restarting interrupted calls.
void install_stop_handlers();

// SIGHUP (the terminal it was started from closed) ends it as cleanly: for a
// program that must put something back before it ends.
void install_hangup_handler();

// True once SIGINT or SIGTERM (or, after install_hangup_handler, SIGHUP) arrived.
bool stop_requested();

}  // namespace bench_host
