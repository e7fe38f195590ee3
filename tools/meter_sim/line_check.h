// A simulator told its line settings ("19200,8E1") answers only a client whose
// pseudo-terminal is set to the same speed and stop bits, as a meter on a real
// line hears only frames sent at its own settings. A pseudo-terminal keeps no
// parity, so parity cannot be checked there.
#pragma once

#include <optional>
#include <string>

#include "line.h"

namespace meter_sim {

// "19200,8E1" (speed, then 8 data bits, N/E/O, 1 or 2 stop bits). Nothing for
// any other text.
std::optional<LineSettings> parse_line_text(const std::string& text);

// True when the terminal `fd` is set to `settings`' speed and stop bits.
bool line_matches(int fd, const LineSettings& settings);

}  // namespace meter_sim
