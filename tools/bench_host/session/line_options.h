// Line settings given on the command line, over the settings' modbusSetting,
// and the line they make, checked by the master's own rules.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <json/value.h>

#include "host/spdevice.h"
#include "rs485_mode.h"

namespace bench_host {

// --slave, --baud, --parity, --stop-bits, --timeout-ms: each, when given,
// replaces its key under "modbusSetting".
struct LineOptions {
  std::optional<int> slave;
  std::optional<int> baud;
  std::optional<std::string> parity;  // "none", "even" or "odd"
  std::optional<int> stop_bits;
  std::optional<int> timeout_ms;

  bool any() const { return slave || baud || parity || stop_bits || timeout_ms; }
};

// `settings` with the options written over its "modbusSetting" keys
// ("slave_address", "baud_rate", "parity", "stop_bits", "response_timeout_ms").
// A "modbusSetting" that is not an object is left for the device to refuse.
Json::Value with_line_options(Json::Value settings, const LineOptions& options);

// What the master would use on the line.
struct LineInForce {
  int slave = 1;
  int baud_rate = 9600;
  EnumParity parity = ParityNone;
  int stop_bits = 1;
  std::chrono::milliseconds response_timeout{1000};
  std::chrono::microseconds frame_silence{};
};

// The line that `settings` (already with the options over it) sets, read by
// the master's own settings step. Throws InputError "<source>: <problem>" for
// a value the master refuses, `source` naming where the settings came from.
LineInForce line_in_force(const Json::Value& settings, const std::string& source);

// The kernel RS-485 mode that `words` ask for on `port` (--rs485, or a site
// file's "rs485"; nullopt when not given). Throws InputError "<source>: ..."
// for words that are wrong, and for a gateway port, whose serial side is the
// gateway's to switch.
std::optional<Rs485Request> rs485_for_port(const std::optional<std::string>& words,
                                           const std::string& source, const std::string& port);

// "slave 1, 9600 baud 8N1, time-out 1000 ms"
std::string describe_line(const LineInForce& line);

}  // namespace bench_host
