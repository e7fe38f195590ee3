// The simulated meter's behaviour, apart from any framing or I/O: which round
// it is in, and how it answers one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "scenario.h"

namespace meter_sim {

inline constexpr uint8_t kReadHoldingRegisters = 0x03;
inline constexpr uint8_t kIllegalFunction = 0x01;
inline constexpr uint8_t kIllegalDataAddress = 0x02;
inline constexpr uint8_t kIllegalDataValue = 0x03;
inline constexpr uint16_t kMostRegistersPerRead = 125;

struct Answer {
  enum class Kind { kRegisters, kException };
  Kind kind = Kind::kRegisters;
  uint8_t exception_code = 0;  // kException
  std::optional<Fault> fault;  // shown on this answer; an exception fault is already in kind
  size_t round = 0;            // the scenario round that answered
};

class Meter {
 public:
  explicit Meter(Scenario scenario);

  // The answer to a request with `function` that, for a read, asks for `count`
  // registers from `first`. A read that holds register 7 first moves to the next
  // round (the last round repeats) and then takes that round's fault for block 7.
  // Registers are read from registers() after this call. Function 4 reads as
  // function 3. Functions 6 and 16 write `values` into the writable area
  // (register_requests.h) and are answered without faults.
  Answer answer(uint8_t function, uint16_t first, uint16_t count,
                const std::vector<uint16_t>& values = {});

  // The answer this meter also gives to a read addressed to `slave`, another
  // slave on the line, when a collision fault of the current round is due for
  // the read's block; nothing otherwise. Moves no round.
  std::optional<Answer> answer_for_other(uint8_t slave, uint8_t function, uint16_t first,
                                         uint16_t count);

  // The registers of the current round.
  const RegisterImage& registers() const { return registers_; }

  size_t round() const { return round_; }
  size_t round_count() const { return scenario_.rounds.size(); }

 private:
  // A write of `values` from `first` into the writable area.
  Answer write(uint8_t function, uint16_t first, uint16_t count,
               const std::vector<uint16_t>& values);
  // Moves the registers to those of `round`, the one after the current one.
  void enter(size_t round);

  Scenario scenario_;
  RegisterImage registers_;
  size_t round_ = 0;
  bool started_ = false;  // a read of register 7 has begun a round
  // Blocks whose fault this pass through the current round has shown.
  std::vector<uint16_t> faults_shown_;
};

}  // namespace meter_sim
