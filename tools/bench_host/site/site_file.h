// A site: several meters on one line, each its own device with its own
// settings, host tables and data identifier, read from one JSON file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/spdevice.h"

namespace bench_host {

struct SiteMeter {
  std::string name;
  std::string settings_path;     // as resolved: relative paths start at the site file's folder
  std::string host_tables_path;  // empty: none
  unsigned data_id = 0;
  std::string workdir;   // the site file's folder unless the meter names one
  std::string simulate;  // scenario path, empty: default scenario
  bool dead = false;     // simulator plays it dead
};

struct Site {
  std::string path;  // the site file
  std::string port;  // empty: none given
  // "rs485": the kernel's RS-485 mode on the port, in the words of --rs485
  // (empty text: the enable flag alone); nullopt: not asked for.
  std::optional<std::string> rs485;
  std::optional<double> interval_seconds;
  int offline_after = 3;
  double backoff_first_seconds = 5;
  double backoff_max_seconds = 300;
  int turnaround_ms = 10;
  std::vector<SiteMeter> meters;
};

// The site in the JSON file at `path`. Throws tool_input::FileRefused for a
// file that cannot be read or is not a regular file, and InputError, one line
// naming the file and the key or the meter, for text that is not JSON, an
// unknown key (with the nearest known one), a value of the wrong kind or out
// of range, an empty meter list, and a name or data identifier used twice.
Site read_site_file(const std::string& path);

// The same from the text of the file `path`.
Site parse_site(const std::string& text, const std::string& path);

// A meter's line as its settings give it.
struct MeterLine {
  std::string name;
  int slave = 1;
  int baud = 9600;
  EnumParity parity = ParityNone;
  int stop_bits = 1;
};

// Meters on one line must agree on its speed and framing, and each must have
// an address of its own. Throws InputError naming the site file, both meters
// and the key for the first pair that differs in a line setting or shares a
// slave address.
void check_site_lines(const Site& site, const std::vector<MeterLine>& lines);

}  // namespace bench_host
