// pmx-host run as a program, the way an integrator runs it: no standard input,
// its output collected, in a directory of the test's choosing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

namespace bench_host_test {

using namespace std::chrono_literals;

struct ProgramResult {
  int status = 0;  // the exit code, or minus the signal that ended it
  std::string out;
  std::string err;
};

// A running pmx-host (or `program`), started in `cwd` with `args`. A safety
// limit kills it if a test forgets it; it is never a measure of speed.
class HostProcess {
 public:
  // `input` is its standard input; empty: /dev/null.
  HostProcess(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& program = PMX_HOST, const std::string& input = "");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void signal(int sig);
  // What it wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits for the end (killing it after `limit`) and collects the output.
  ProgramResult wait(std::chrono::seconds limit = 150s);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

ProgramResult run_host(const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::seconds limit = 150s);
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, std::chrono::seconds limit = 150s);
ProgramResult run_host_with_input(const std::vector<std::string>& args, const std::string& cwd,
                                  const std::string& input);

// Each line of `text` as JSON. A line that is not a JSON object fails the test.
std::vector<Json::Value> json_lines(const std::string& text);

// The events named `name`, in order.
std::vector<Json::Value> events_named(const std::vector<Json::Value>& events,
                                      const std::string& name);

// The bytes of a lower-case hex text.
std::vector<uint8_t> from_hex(const std::string& hex);

uint32_t u32_at(const std::vector<uint8_t>& bytes, std::size_t offset);

// The last line of `text` that is not empty.
std::string last_line(const std::string& text);

// pmx-host, the plug-in and the examples, where the build put them.
inline const std::string kHost = PMX_HOST;
inline const std::string kPlugin = PMX_PLUGIN;
inline const std::string kExamples = PMX_EXAMPLES_DIR;

}  // namespace bench_host_test
