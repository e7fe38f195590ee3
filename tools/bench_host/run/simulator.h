// The meter simulator as a child process serving a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "site/site_file.h"

namespace bench_host {

// The arguments (after the program) that make pmx-meter-sim serve every meter
// of `site` on one pseudo-terminal: each at its slave address with its
// scenario, or dead, at the speed and framing of the line. `lines` are the
// meters' lines in the order of site.meters, checked with check_site_lines.
std::vector<std::string> site_simulator_arguments(const Site& site,
                                                  const std::vector<MeterLine>& lines, bool pace);

class SimulatorProcess {
 public:
  // Starts `program` with `arguments` (standard input from /dev/null, standard
  // error shared, standard output to us) and reads the first line it prints:
  // the path of the pseudo-terminal it serves. Throws InputError naming the
  // program when it cannot be started, ends before printing the line, or does
  // not print it within `start_timeout_ms`.
  SimulatorProcess(const std::string& program, const std::vector<std::string>& arguments,
                   int start_timeout_ms);
  // Ends the child: SIGTERM, then SIGKILL if it has not ended after a grace
  // period, and reaps it.
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  const std::string& pty_path() const { return pty_path_; }

  // Copies whatever the child printed since to standard error, without
  // waiting, so that the child never blocks on a full pipe.
  void drain_output();

  // True while the child has not ended. Reaps it when it has.
  bool running();
  // Waits up to `limit` for the child to end; true when it has ended.
  bool ended_within(std::chrono::milliseconds limit);
  // How the child ended, as text ("exited with status 3", "killed by signal 9
  // (Killed)").
  const std::string& end_reason() const { return end_reason_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pty_path_;
  std::string pending_;
  std::string end_reason_;
};

}  // namespace bench_host
