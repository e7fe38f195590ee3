// The simulator as a real process on a real pseudo-terminal, and a minimal RTU
// client for its line. Failures to start or reach it throw, which GoogleTest
// reports as a failure of the test that asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace meter_sim_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A program that has ended. `status` is its exit code, or minus the signal
// that killed it.
struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and no standard input until it ends; killed after
// `limit`, a safety net only.
Finished run_program(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::seconds limit = 10s);

Finished run_simulator(const std::vector<std::string>& args);

// A scenario written to a file of its own, removed again at the end.
class ScenarioFile {
 public:
  explicit ScenarioFile(const std::string& json);
  ~ScenarioFile();
  ScenarioFile(const ScenarioFile&) = delete;
  ScenarioFile& operator=(const ScenarioFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// pmx-meter-sim --pty with `args`, from the moment it has printed its path.
class RunningSimulator {
 public:
  explicit RunningSimulator(const std::vector<std::string>& args);

  // pmx-meter-sim with `args` as they are (a --device, --verbose included),
  // from the moment it has said on standard error that it serves.
  struct OnDevice {};
  RunningSimulator(const std::vector<std::string>& args, OnDevice);
  ~RunningSimulator();
  RunningSimulator(const RunningSimulator&) = delete;
  RunningSimulator& operator=(const RunningSimulator&) = delete;

  const std::string& path() const { return path_; }

  // Sends SIGTERM and waits. Returns the exit status, with what the program
  // wrote to standard output after the path line and to standard error.
  Finished stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;  // an unlinked temporary file
  std::string path_;
  std::string out_after_path_;
};

// A pseudo-terminal pair for a simulator serving it as a --device: the test
// holds the master side, the simulator opens path().
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  const std::string& path() const { return path_; }
  // The master side, handed over (once).
  int release_master();

 private:
  int master_ = -1;
  std::string path_;
};

// The client end of the simulator's line, in raw mode.
class RtuClient {
 public:
  explicit RtuClient(const std::string& path);
  // On a descriptor opened by the caller, taken over as it is.
  struct Adopt {};
  RtuClient(int fd, Adopt) : fd_(fd) {}
  ~RtuClient();
  RtuClient(const RtuClient&) = delete;
  RtuClient& operator=(const RtuClient&) = delete;

  void send(const Bytes& frame);

  // The next whole frame, its length taken from its own header, or nothing when
  // it has not arrived within `limit`.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 10s);

  // Sends `request` and returns the reply; throws when none arrives.
  Bytes transact(const Bytes& request);

  // True when not a single byte arrives within `wait`.
  bool silent_for(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  Bytes pending_;
};

// The registers a function-3 or function-4 reply carries, high byte first;
// throws when the frame is not such a reply with a valid CRC.
std::vector<uint16_t> registers_of(const Bytes& reply);

// The 32-bit value of the register pair at `index`, first register high.
uint32_t pair_at(const std::vector<uint16_t>& registers, size_t index);

}  // namespace meter_sim_test
