// The meter's five register blocks, in the order the plug-in reads them in a
// round (first register, count): 7..10, 366..409, 4096..4097, 4144..4145 and
// 4192..4193. The one table the simulator, the listener, the scan and the
// cycle's wire floor take them from.
#pragma once

#include <array>
#include <cstdint>

namespace meter_map {

struct Block {
  uint16_t first;
  uint16_t count;
};

inline constexpr std::array<Block, 5> kBlocks{{{7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}}};

}  // namespace meter_map
