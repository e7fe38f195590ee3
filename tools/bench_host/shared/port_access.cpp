/*
 * Builds the error line for a port that did not open: a mode refusal passes through unchanged, and
 * other errors gain the port's name and, for a permission error, a hint.
 */
#include "shared/port_access.h"

#include <grp.h>
#include <sys/stat.h>

#include "serial_link.h"

namespace bench_host {

std::string port_access_hint(const std::string& port, const std::string& error) {
  if (error.find("Permission denied") == std::string::npos) return {};
  std::string group = "dialout";
  struct stat info {};
  // When the port or its group cannot be looked up, the default group name stands.
  if (::stat(port.c_str(), &info) == 0) {
    if (const struct group* owner = ::getgrgid(info.st_gid)) group = owner->gr_name;
  }
  return ": add the user to the " + group + " group (sudo usermod -aG " + group +
         " \"$USER\", then log in again)";
}

std::string port_open_failure(const std::string& port, const std::string& error) {
  return port + ": cannot open the port: " + error + port_access_hint(port, error);
}

std::string port_refusal(const SerialLink& link, const std::string& port,
                         const std::string& error) {
  return link.mode_refused() ? error : port_open_failure(port, error);
}

}  // namespace bench_host
