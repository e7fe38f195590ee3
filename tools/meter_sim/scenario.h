// A scenario: what the simulated meter reads round by round, and the link
// faults it shows. The file format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "register_map.h"

namespace meter_sim {

enum class FaultKind { kNoReply, kCrc, kWrongSlave, kException, kLate, kSplit };

// The scenario name of a fault kind: "no_reply", "crc", ...
const char* fault_name(FaultKind kind);

// One fault, shown once in its round on the first read of its block.
struct Fault {
  FaultKind kind = FaultKind::kNoReply;
  uint16_t block = kRoundStartRegister;  // first register of the block it hits
  uint8_t exception_code = 4;            // kException
  uint32_t delay_ms = 1500;              // kLate
  uint32_t pieces = 3;                   // kSplit
  uint32_t pause_ms = 50;                // kSplit
  uint8_t reply_slave = 0;               // kWrongSlave
};

struct Round {
  RegisterImage registers;
  std::vector<Fault> faults;  // at most one per block
};

struct Scenario {
  std::vector<Round> rounds;  // never empty
};

// Bad scenario input. what() is one line: the file, where in it, and what is wrong.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the scenario file at `path` for a meter answering as `own_slave`.
// Returns the rounds with every register resolved. Fails with ScenarioError when
// the file cannot be read, is not JSON, or holds an unknown key, a value out of
// range or a fault that would not be one (a "wrong" slave equal to `own_slave`).
Scenario load_scenario(const std::string& path, uint8_t own_slave);

// One fault-free round of a meter on a healthy supply (230 V, 5 A per phase).
Scenario steady_scenario();

}  // namespace meter_sim
