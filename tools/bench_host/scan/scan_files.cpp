/*
 * Reduces the findings of a scan to one entry per meter address, then splits those by whether they
 * share the first meter's line setting.
 */
#include "scan/scan_files.h"

#include <algorithm>

namespace bench_host {

ScanFiles scan_files(const std::vector<ScanFinding>& found) {
  ScanFiles files;
  for (const ScanFinding& f : found) {
    if (!f.meter_model) continue;
    const bool seen = std::any_of(files.meters.begin(), files.meters.end(),
                                  [&](const ScanFinding& m) { return m.slave == f.slave; });
    if (!seen) files.meters.push_back(f);
  }
  for (const ScanFinding& m : files.meters) {
    if (same_line(m.line, files.meters.front().line)) {
      files.site.push_back(m);
    } else {
      files.left_out.push_back(m);
    }
  }
  // Meter 3 at 9600 and meter 7 at 19200 leave a site of one, so both lists end up empty.
  if (files.site.size() < 2) {
    files.site.clear();
    files.left_out.clear();
  }
  return files;
}

std::string scan_settings_name(int slave) {
  return "pmx4410tq-slave" + std::to_string(slave) + ".json";
}

}  // namespace bench_host
