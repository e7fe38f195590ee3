/*
 * Finds the block that holds a register range and builds the register images that rounds start
 * from. The block table decides both: zeroed_image makes one key for each register in it, and
 * steady_meter_image then fills in the phase pairs.
 */
#include "register_map.h"

namespace meter_sim {

const RegisterBlock* block_holding(uint32_t first, uint32_t count) {
  if (count == 0) return nullptr;
  for (const RegisterBlock& block : kRegisterBlocks) {
    // The sums are 32 bits wide, so 65535 plus 2 gives 65537 and does not wrap to 1. A range that
    // runs from one block into the next fits neither.
    if (first >= block.first && first + count <= uint32_t{block.first} + block.count) {
      return &block;
    }
  }
  return nullptr;
}

bool is_served(uint32_t address) {
  return block_holding(address, 1) != nullptr;
}

RegisterImage zeroed_image() {
  RegisterImage image;
  for (const RegisterBlock& block : kRegisterBlocks) {
    for (uint16_t i = 0; i < block.count; ++i) {
      image[static_cast<uint16_t>(block.first + i)] = 0;
    }
  }
  return image;
}

void set_pair(RegisterImage& image, uint16_t first_register, uint32_t value) {
  image[first_register] = static_cast<uint16_t>(value >> 16);
  image[static_cast<uint16_t>(first_register + 1)] = static_cast<uint16_t>(value & 0xFFFFu);
}

RegisterImage steady_meter_image() {
  constexpr uint32_t kVolts230 = 2300000;
  constexpr uint32_t kAmperes5 = 50000;
  RegisterImage image = zeroed_image();
  for (const PhaseQuantity& quantity : kPhaseQuantities) {
    // 2300000 is 35 * 65536 + 6240, so register 366 gets 35 and register 367 gets 6240.
    set_pair(image, quantity.first_register, quantity.name[0] == 'U' ? kVolts230 : kAmperes5);
  }
  return image;
}

}  // namespace meter_sim
