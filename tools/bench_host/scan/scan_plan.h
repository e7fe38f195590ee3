// The order in which a scan tries line settings and addresses: the likeliest
// first, so that a meter at its factory settings is found in the first
// seconds.
#pragma once

#include <string>
#include <vector>

#include "host/spdevice.h"

namespace bench_host {

struct LineSetting {
  int baud_rate = 9600;
  EnumParity parity = ParityNone;
  int stop_bits = 1;
  // Through a gateway: its serial side is set on the gateway, not by us.
  bool gateway = false;
};

bool same_line(const LineSetting& a, const LineSetting& b);

// "9600 8N1", or "gateway"
std::string line_setting_text(const LineSetting& setting);

struct ScanTry {
  LineSetting line;
  int slave = 1;
};

// What a scan may try; empty lists mean all.
struct ScanLimits {
  std::vector<int> bauds;            // of 1200..115200
  std::vector<EnumParity> parities;  // none, even, odd
  std::vector<int> addresses;        // of 1..247
  bool gateway = false;              // one line setting, the gateway's
};

// "1-10,17" or "1 2 3" as the addresses 1 to 10 and 17, each 1..247. Throws
// std::invalid_argument saying what is wrong.
std::vector<int> parse_address_list(const std::vector<std::string>& arguments);

// The line settings in the order tried: speed by speed (9600, 19200, 4800,
// 2400, 38400, 57600, 115200, 1200), and at each speed 8N1, 8E1, 8O1, then
// 8N2 (two stop bits go with no parity), each kept only when `limits` allow
// its speed and parity. Through a gateway, only the gateway's.
std::vector<LineSetting> scan_line_settings(const ScanLimits& limits);

// Every try, in order: a quick pass over addresses 1..10 at every line
// setting, then the other addresses (11..247) at every line setting.
// Addresses outside `limits.addresses` (when given) are left out.
std::vector<ScanTry> scan_plan(const ScanLimits& limits);

}  // namespace bench_host
