// SIGINT and SIGTERM end a run cleanly: the handler only notes the request and
// the loop, which never waits long, finishes what it holds and returns.
#pragma once

namespace bench_host {

// Installs the handlers, without restarting interrupted calls.
void install_stop_handlers();

// True once SIGINT or SIGTERM arrived.
bool stop_requested();

}  // namespace bench_host
