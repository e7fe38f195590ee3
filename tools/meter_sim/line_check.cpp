/*
 * Turns a SPEED,8PS text into line settings and compares an open terminal with such settings. Both
 * sides use one table of termios speeds, so any speed the parser accepts has a constant to compare
 * with.
 */
#include "line_check.h"

#include <termios.h>

namespace meter_sim {

namespace {

// B0 stands for a speed outside the table, which the parser takes as a refusal.
speed_t speed_of(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

}  // namespace

std::optional<LineSettings> parse_line_text(const std::string& text) {
  const std::size_t comma = text.find(',');
  // In "19200,8E1" the comma is at 5 and the size is 9, so exactly three characters follow it.
  if (comma == std::string::npos || text.size() != comma + 4 || text[comma + 1] != '8')
    return std::nullopt;
  LineSettings settings;
  const std::string baud = text.substr(0, comma);
  // Six digits at most keep std::stoi within int.
  if (baud.empty() || baud.size() > 6 || baud.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  settings.baud = std::stoi(baud);
  if (speed_of(settings.baud) == B0) return std::nullopt;
  const char parity = text[comma + 2];
  if (parity != 'N' && parity != 'E' && parity != 'O') return std::nullopt;
  settings.parity = parity;
  const char stop = text[comma + 3];
  if (stop != '1' && stop != '2') return std::nullopt;
  settings.stop_bits = stop - '0';
  return settings;
}

bool line_matches(int fd, const LineSettings& settings) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  const bool two_stop_bits = (tio.c_cflag & CSTOPB) != 0;
  return cfgetispeed(&tio) == speed_of(settings.baud) &&
         cfgetospeed(&tio) == speed_of(settings.baud) && two_stop_bits == (settings.stop_bits == 2);
}

}  // namespace meter_sim
