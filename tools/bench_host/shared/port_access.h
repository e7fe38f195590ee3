// The error line for a port that cannot be opened, the same in every command
// that opens one.
#pragma once

#include <string>

class SerialLink;

namespace bench_host {

// What to do about a port that cannot be opened, for the error line: for
// "Permission denied", the group that owns the tty (dialout on Debian) to add
// the user to; empty otherwise.
std::string port_access_hint(const std::string& port, const std::string& error);

// "PORT: cannot open the port: ERROR", with port_access_hint after it.
std::string port_open_failure(const std::string& port, const std::string& error);

// The line for an open of `link` at `port` that failed with `error`: the
// refusal as the port gave it when it refused a mode asked of it (it names
// the port), port_open_failure otherwise.
std::string port_refusal(const SerialLink& link, const std::string& port, const std::string& error);

}  // namespace bench_host
