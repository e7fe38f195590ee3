// The standard speeds of a Modbus RTU line: the one table every port, setting,
// option and capture header is checked against.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace modbus_rtu {

// In increasing order.
inline constexpr std::array<int, 8> kStandardBaudRates = {1200,  2400,  4800,  9600,
                                                          19200, 38400, 57600, 115200};

bool is_standard_baud_rate(long long baud);

// The speeds as a vector, for option tables.
std::vector<int> standard_baud_rates();
std::vector<std::string> standard_baud_rate_words();

// "1200, 2400, ..., 57600" + `last_separator` + "115200".
std::string standard_baud_rates_text(const char* last_separator = " or ");

}  // namespace modbus_rtu
