// The files a scan writes for what it found: a settings file per meter, and a
// site file when several meters share the line.
#pragma once

#include <string>
#include <vector>

#include "scan/line_scan.h"

namespace bench_host {

struct ScanFiles {
  // Each meter of this model once, at the line setting it was found at first:
  // with --all one meter may answer at several.
  std::vector<ScanFinding> meters;
  // The meters at the line setting of the first meter found: those one line
  // can poll together. Set only when there are two or more.
  std::vector<ScanFinding> site;
  // Meters left out of the site because they answered at another setting.
  std::vector<ScanFinding> left_out;
};

ScanFiles scan_files(const std::vector<ScanFinding>& found);

// "pmx4410tq-slave7.json"
std::string scan_settings_name(int slave);

// "site.json": the file name of the site a scan writes.
inline constexpr const char* kScanSiteName = "site.json";

}  // namespace bench_host
