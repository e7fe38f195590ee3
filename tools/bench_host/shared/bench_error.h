// The two ways a bench-host command fails, kept apart because they end the
// program with different exit codes.
#pragma once

#include <stdexcept>
#include <string>

#include "quoted_text.h"

namespace bench_host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntimeFailure = 1;
inline constexpr int kExitBadInput = 2;
// A run whose rounds did not all complete: some failed, or none completed.
inline constexpr int kExitSomeRoundsFailed = 3;
inline constexpr int kExitNoRoundCompleted = 4;
// check --strict found something to fix.
inline constexpr int kExitLintFindings = 5;

// Something the user gave is wrong: a file, a key, a value, a path. The message
// names it, on one line whatever the names hold. Ends the program with
// kExitBadInput.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message)
      : std::runtime_error(tool_input::one_line(message)) {}
};

// Something went wrong while running with good input: the line failed, a write
// failed. One line, as InputError. Ends the program with kExitRuntimeFailure.
class RuntimeFailure : public std::runtime_error {
 public:
  explicit RuntimeFailure(const std::string& message)
      : std::runtime_error(tool_input::one_line(message)) {}
};

}  // namespace bench_host
