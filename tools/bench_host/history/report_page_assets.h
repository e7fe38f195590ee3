// The report page's own style sheet and script, written into every report.
#pragma once

namespace bench_host {

extern const char kPageStyle[];
// Expects `REPORT` (the report's data) and the chart library. Draws the two
// plots and writes what it drew into #report-check as JSON: per chart its
// series and points, the marks and bands drawn, and any script error.
extern const char kPageScript[];

}  // namespace bench_host
