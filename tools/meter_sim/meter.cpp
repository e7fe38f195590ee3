/*
 * Holds one meter's registers and plays a scenario's rounds against the requests it gets. A valid
 * read starting at kRoundStartRegister moves the rounds on, and other reads see the current one.
 * Reads and requests to other slaves share one list of blocks whose fault has been shown, cleared
 * when a round starts.
 */
#include "meter.h"

#include <algorithm>
#include <utility>

#include "register_requests.h"

namespace meter_sim {

// The start registers are moved out of scenario_, so that member must be declared before
// registers_. The scenario needs at least one round, since round 0 is entered here.
Meter::Meter(Scenario scenario)
    : scenario_(std::move(scenario)), registers_(std::move(scenario_.start)) {
  for (uint16_t i = 0; i < kWritableCount; ++i)
    registers_[static_cast<uint16_t>(kWritableFirst + i)] = 0;
  enter(0);
}

// Changes are laid over the registers left by the previous round, so rounds have to be entered in
// order.
void Meter::enter(size_t round) {
  round_ = round;
  for (const RegisterChange& change : scenario_.rounds[round_].changes)
    registers_[change.address] = change.value;
}

Answer Meter::answer(uint8_t function, uint16_t first, uint16_t count,
                     const std::vector<uint16_t>& values) {
  Answer result;
  result.round = round_;
  if (function == kWriteSingleRegister || function == kWriteMultipleRegisters)
    return write(function, first, count, values);
  // Modbus checks the function, then the quantity, then the addresses.
  if (function != kReadHoldingRegisters && function != kReadInputRegisters) {
    result.kind = Answer::Kind::kException;
    result.exception_code = kIllegalFunction;
    return result;
  }
  if (count == 0 || count > kMostRegistersPerRead) {
    result.kind = Answer::Kind::kException;
    result.exception_code = kIllegalDataValue;
    return result;
  }
  // Such a read neither starts a round nor shows a fault.
  if (in_writable_area(first, count)) return result;
  const RegisterBlock* block = block_holding(first, count);
  if (block == nullptr) {
    result.kind = Answer::Kind::kException;
    result.exception_code = kIllegalDataAddress;
    return result;
  }

  // With three rounds, successive start reads give rounds 0, 1, 2, 2. Clearing the list lets the
  // repeated last round show its faults again.
  if (first == kRoundStartRegister) {
    // The last round repeats: applying its changes again leaves its registers.
    if (started_) enter(std::min(round_ + 1, scenario_.rounds.size() - 1));
    started_ = true;
    faults_shown_.clear();
    result.round = round_;
  }
  // Reads before the first round has begun see round 0 without its faults.
  if (!started_) return result;

  for (const Fault& fault : scenario_.rounds[round_].faults) {
    const bool shown =
        std::find(faults_shown_.begin(), faults_shown_.end(), fault.block) != faults_shown_.end();
    if (fault.block != block->first || shown || fault.kind == FaultKind::kCollision) continue;
    // Marked at once, so a second fault listed for this block stays hidden this round.
    faults_shown_.push_back(fault.block);
    result.fault = fault;
    if (fault.kind == FaultKind::kException) {
      result.kind = Answer::Kind::kException;
      result.exception_code = fault.exception_code;
    }
  }
  return result;
}

std::optional<Answer> Meter::answer_for_other(uint8_t slave, uint8_t function, uint16_t first,
                                              uint16_t count) {
  if (!started_ || (function != kReadHoldingRegisters && function != kReadInputRegisters))
    return std::nullopt;
  const RegisterBlock* block = block_holding(first, count);
  if (block == nullptr) return std::nullopt;
  for (const Fault& fault : scenario_.rounds[round_].faults) {
    if (fault.kind != FaultKind::kCollision || fault.block != block->first) continue;
    // A reply_slave of 0 matches any addressed slave.
    if (fault.reply_slave != 0 && fault.reply_slave != slave) continue;
    if (std::find(faults_shown_.begin(), faults_shown_.end(), fault.block) != faults_shown_.end())
      continue;
    faults_shown_.push_back(fault.block);
    Answer result;
    result.round = round_;
    result.fault = fault;
    return result;
  }
  return std::nullopt;
}

Answer Meter::write(uint8_t function, uint16_t first, uint16_t count,
                    const std::vector<uint16_t>& values) {
  Answer result;
  result.round = round_;
  // Starts as a refusal and becomes a success only after every check, so a refused write changes
  // no register.
  result.kind = Answer::Kind::kException;
  const uint16_t most = function == kWriteSingleRegister ? 1 : kMostRegistersPerWrite;
  // The size comparison also keeps the copy loop within `values`.
  if (count == 0 || count > most || values.size() != count) {
    result.exception_code = kIllegalDataValue;
    return result;
  }
  if (!in_writable_area(first, count)) {
    result.exception_code = kIllegalDataAddress;
    return result;
  }
  for (uint16_t i = 0; i < count; ++i) registers_[static_cast<uint16_t>(first + i)] = values[i];
  result.kind = Answer::Kind::kRegisters;
  return result;
}

}  // namespace meter_sim
