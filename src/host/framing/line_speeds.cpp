/*
 * Lookup, listing and wording of line speeds, each built from the one table kStandardBaudRates, so
 * a change there reaches them all.
 */
#include "line_speeds.h"

namespace modbus_rtu {

bool is_standard_baud_rate(long long baud) {
  for (const int rate : kStandardBaudRates)
    if (rate == baud) return true;
  return false;
}

std::vector<int> standard_baud_rates() {
  return std::vector<int>(kStandardBaudRates.begin(), kStandardBaudRates.end());
}

std::vector<std::string> standard_baud_rate_words() {
  std::vector<std::string> words;
  for (const int rate : kStandardBaudRates) words.push_back(std::to_string(rate));
  return words;
}

std::string standard_baud_rates_text(const char* last_separator) {
  std::string text;
  for (std::size_t i = 0; i < kStandardBaudRates.size(); ++i) {
    // The final entry alone gets `last_separator` before it; with eight speeds that is index 7,
    // giving "57600 or 115200" by default.
    if (i > 0) text += i + 1 == kStandardBaudRates.size() ? last_separator : ", ";
    text += std::to_string(kStandardBaudRates[i]);
  }
  return text;
}

}  // namespace modbus_rtu
