// A scenario: what the simulated meter reads round by round, and the link
// faults it shows. The file format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "register_map.h"

namespace meter_sim {

enum class FaultKind {
  kNoReply,
  kCrc,
  kWrongSlave,
  kException,
  kLate,
  kSplit,
  kFrozen,
  kNoiseAfter,
  kNoiseBefore,
  kTrailing,
  kTrickle,
  kCollision
};

// The scenario name of a fault kind: "no_reply", "crc", ...
const char* fault_name(FaultKind kind);

// One fault, shown once in its round on the first read of its block. A
// collision is shown on another slave's read instead: the meter answers a
// read of its block addressed to that slave too.
struct Fault {
  FaultKind kind = FaultKind::kNoReply;
  uint16_t block = kRoundStartRegister;  // first register of the block it hits
  uint8_t exception_code = 4;            // kException
  uint32_t delay_ms = 1500;              // kLate
  uint32_t pieces = 3;                   // kSplit
  uint32_t pause_ms = 50;                // kSplit
  uint8_t reply_slave = 0;               // kWrongSlave; kCollision: 0 for any other
  uint32_t freeze_ms = 5000;             // kFrozen
  uint32_t noise_bytes = 6;              // kNoiseAfter, kNoiseBefore
  uint32_t noise_delay_ms = 2;           // kNoiseAfter: from the end of the reply
  uint32_t noise_gap_ms = 20;            // kNoiseBefore: silence before the reply
  uint32_t trailing_bytes = 3;           // kTrailing
  uint32_t byte_ms = 6;                  // kTrickle: pause before each byte after the first
};

// A register the round sets, and its value.
struct RegisterChange {
  uint16_t address;
  uint16_t value;
};

// A round holds only what it changes: a long scenario must not keep a whole
// register map per round.
struct Round {
  std::vector<RegisterChange> changes;  // applied in order
  std::vector<Fault> faults;            // at most one per block
};

struct Scenario {
  RegisterImage start;        // the registers before round 0's changes
  std::vector<Round> rounds;  // never empty
};

// Bad scenario input. what() is one line: the file, where in it, and what is wrong.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the scenario file at `path` for a meter answering as `own_slave`.
// Fails with ScenarioError when the file cannot be read, is not a regular file,
// is larger than 16 MiB, is not JSON (a NUL byte or trailing text included), or
// holds an unknown key, a value out of range or a fault that would not be one
// (a "wrong" slave equal to `own_slave`).
Scenario load_scenario(const std::string& path, uint8_t own_slave);

// The scenario in `text`, the content of the file `path`; fails as above.
Scenario parse_scenario(const std::string& text, const std::string& path, uint8_t own_slave);

// One fault-free round of a meter on a healthy supply (230 V, 5 A per phase).
Scenario steady_scenario();

}  // namespace meter_sim
