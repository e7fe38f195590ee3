// The report as one self-contained page: a meter's history, or a site's with
// a section per meter and one for the line they share.
#pragma once

#include <string>
#include <vector>

#include "history/report_data.h"

namespace bench_host {

// The page for one meter's history; `library_js` and `library_css` are the
// chart library, written into the page.
std::string report_page(const ReportData& data, const std::string& library_js,
                        const std::string& library_css);

// The page for a site's history: a section per meter in the order of
// `meters`, then the line's.
std::string site_page(const std::string& file, const std::vector<ReportData>& meters,
                      const BusReport& bus, const std::string& library_js,
                      const std::string& library_css);

}  // namespace bench_host
