// The termios side of the serial port, kept apart from the file descriptor so
// that the line settings can be checked without a serial adapter.
#pragma once

#include <termios.h>

#include <string>

#include "host/spdevice.h"

namespace serial_port {

// The termios speed of a standard rate from 1200 to 115200 baud. False for any
// other rate.
bool standard_speed(int baud_rate, speed_t& speed);

// Sets the parity bits of `tio`: none, even or odd, with parity checking of
// received bytes when parity is on.
void set_parity(termios& tio, EnumParity parity);

// Turns `tio` into a raw Modbus RTU line at `settings`: 8 data bits, the baud
// rate, parity and stop bits given, no flow control, no echo, no translation of
// bytes, reads that never block. False, with the reason in `error` and `tio`
// untouched, for a baud rate that is not standard or stop bits other than 1 or 2.
bool configure_raw_line(termios& tio, const SerialSettings& settings, std::string& error);

// The settings' word for a parity: "none", "even" or "odd".
const char* parity_word(EnumParity parity);
// The parity a settings word names; false for any other word.
bool parse_parity_word(const std::string& word, EnumParity& parity);

}  // namespace serial_port
