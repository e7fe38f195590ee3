// The simulator's scenario reader on arbitrary text, for a meter at an address
// taken from the first byte.
//
// The reader either refuses the text with a ScenarioError whose message is one
// line naming the file, or returns a scenario that the simulated meter can
// play: at least one round, every register it changes one the meter serves, at
// most one fault per block, each on a block the meter serves, and no "wrong"
// slave equal to the meter's own address. A meter built from it then answers
// every block of two rounds. Anything else (another exception, a crash, a
// sanitizer report) is a finding.
//
// Input: the meter's address byte, then the scenario text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "meter.h"
#include "register_map.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  const auto own_slave = static_cast<uint8_t>(script.byte() % 247 + 1);
  const std::vector<uint8_t> bytes = script.rest();
  const std::string text(bytes.begin(), bytes.end());

  meter_sim::Scenario scenario;
  try {
    scenario = meter_sim::parse_scenario(text, "scenario.json", own_slave);
  } catch (const meter_sim::ScenarioError& e) {
    const std::string message = e.what();
    fuzz::require(message.rfind("scenario.json: ", 0) == 0, "a refusal does not name the file");
    fuzz::require(message.find('\n') == std::string::npos, "a refusal is not one line");
    return 0;
  }

  fuzz::require(!scenario.rounds.empty(), "a scenario without rounds was taken");
  for (const meter_sim::Round& round : scenario.rounds) {
    for (const meter_sim::RegisterChange& change : round.changes)
      fuzz::require(meter_sim::is_served(change.address), "a round sets a register not served");
    for (std::size_t i = 0; i < round.faults.size(); ++i) {
      const meter_sim::Fault& fault = round.faults[i];
      fuzz::require(
          std::any_of(meter_sim::kRegisterBlocks.begin(), meter_sim::kRegisterBlocks.end(),
                      [&](const auto& block) { return block.first == fault.block; }),
          "a fault on a block the meter does not serve");
      fuzz::require(
          fault.kind != meter_sim::FaultKind::kWrongSlave || fault.reply_slave != own_slave,
          "a wrong-slave fault answers as the meter itself");
      for (std::size_t j = 0; j < i; ++j)
        fuzz::require(round.faults[j].block != fault.block, "two faults on one block");
    }
  }

  meter_sim::Meter meter(std::move(scenario));
  for (int pass = 0; pass < 2; ++pass) {
    for (const meter_sim::RegisterBlock& block : meter_sim::kRegisterBlocks) {
      meter.answer(meter_sim::kReadHoldingRegisters, block.first, block.count);
      for (uint16_t i = 0; i < block.count; ++i)
        fuzz::require(meter.registers().count(static_cast<uint16_t>(block.first + i)) == 1,
                      "a served register has no value");
    }
  }
  return 0;
}
