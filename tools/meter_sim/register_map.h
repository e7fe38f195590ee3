// The holding registers a PMX4410TQ answers for: the five blocks the host reads
// every round, and the six register pairs that carry phase voltages and currents.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "driver/meter_blocks.h"

namespace meter_sim {

using RegisterBlock = meter_map::Block;
inline constexpr const std::array<RegisterBlock, 5>& kRegisterBlocks = meter_map::kBlocks;

// A read whose range holds this register starts the meter's next round.
inline constexpr uint16_t kRoundStartRegister = 7;

// A phase value: a 32-bit unsigned number in units of 1/10000 volt or ampere,
// held in two registers with the first (lower-addressed) one as the high half.
struct PhaseQuantity {
  const char* name;
  uint16_t first_register;
};

inline constexpr std::array<PhaseQuantity, 6> kPhaseQuantities{
    {{"Ua", 366}, {"Ub", 368}, {"Uc", 370}, {"Ia", 372}, {"Ib", 374}, {"Ic", 376}}};

inline constexpr double kPhaseUnitsPerVolt = 10000.0;

// Every served register and its value; a copy is one round's view of the meter.
using RegisterImage = std::map<uint16_t, uint16_t>;

// The block that holds every register of [first, first + count), or nullptr when
// the range is empty or leaves the map anywhere.
const RegisterBlock* block_holding(uint32_t first, uint32_t count);

bool is_served(uint32_t address);

// All served registers at zero.
RegisterImage zeroed_image();

// Stores `value` in the pair starting at `first_register`, high half first.
void set_pair(RegisterImage& image, uint16_t first_register, uint32_t value);

// A meter on a healthy supply: 230 V and 5 A on each phase, every other register 0.
RegisterImage steady_meter_image();

}  // namespace meter_sim
