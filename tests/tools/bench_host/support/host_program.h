// pmx-host run as a program, the way an integrator runs it: no standard input,
// its output collected, in a directory of the test's choosing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// How long a wait for a program gives up after, unless its caller says
// otherwise beside the call. Every run the suite makes by default ends within
// a few seconds even under the sanitizers on a loaded host; a run that does
// not has hung (a meter that never answers, a schedule that never comes due),
// and the test fails here, naming what it waited for, not at ctest's limit.
// A limit is a safety net, never a measure of speed.
inline constexpr std::chrono::seconds kRunLimit{10};

// `limit` times PMX_TEST_LIMIT_SCALE (1 to 20; unset: 1), for builds whose
// programs run several times slower (the sanitizers).
std::chrono::seconds scaled_limit(std::chrono::seconds limit);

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
  // Waits for the end and collects the output. After `limit` it is killed and
  // the test fails with a message naming the command and its last words.
  ProgramResult wait(std::chrono::seconds limit = kRunLimit);
  // Waits while the program runs until `done()` holds: true. False when the
  // program ended first, when kFailedRoundsToGiveUp rounds in a row have
  // failed (a run that cannot poll will not get there: a broken protocol
  // fails the test at once instead of after the safety limit), or after
  // `limit`, which also fails the test with a message naming the command.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kRunLimit);

  // "pmx-host run --site ...": the command, for messages.
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline constexpr int kFailedRoundsToGiveUp = 5;

// How many rounds in a row ended without a record at the end of a run's
// error output ("... round 7: no record ...").
int failed_rounds_at_end(const std::string& err);

ProgramResult run_host(const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::seconds limit = kRunLimit);
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, std::chrono::seconds limit = kRunLimit);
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
