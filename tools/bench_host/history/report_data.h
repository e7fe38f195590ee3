// What a report shows, drawn from a stored history: the phase values thinned
// for drawing, the failed rounds, the alarm periods, the configured limits and
// the summary figures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "history/history_store.h"

namespace bench_host {

// At most this many time buckets are drawn; each gives at most two points
// per series, its lowest and its highest value.
inline constexpr std::size_t kReportBuckets = 1000;

struct PhaseStats {
  double min = 0, mean = 0, max = 0;
  std::size_t count = 0;
};

// One row of a plot: a time (milliseconds since 1970 of the local time, read
// as if it were UTC) and the six phase values Ua..Ic; no value breaks the line
// (a failed round, or the gap between two runs).
struct DrawnRow {
  int64_t time_ms = 0;
  std::array<std::optional<double>, 6> values;
};

struct FailureMark {
  int64_t time_ms = 0;
  std::string kind;
  std::size_t count = 1;  // failed rounds of this kind the mark stands for
};

struct AlarmPeriod {
  int64_t begin_ms = 0;
  int64_t end_ms = 0;
  bool still_active = false;         // not cleared by the end of the range
  std::string begin_text, end_text;  // as stored
  std::string caption;               // for people: a limit alarm as the round line said it
  std::string signal_id, alarm_id;
};

// The limits one run's rules held, over the time its rounds in range took.
struct RunLimits {
  int64_t run_id = 0;
  int64_t begin_ms = 0, end_ms = 0;
  Json::Value limits{Json::objectValue};  // signal -> limits, as kept with the run
};

struct ReportData {
  std::string file;
  std::string first_time, last_time;
  std::size_t attempted = 0, completed = 0;
  std::map<std::string, std::size_t> failed_by_kind;
  std::array<PhaseStats, 6> stats{};
  std::vector<DrawnRow> rows;
  bool thinned = false;
  std::vector<FailureMark> failures;
  std::vector<AlarmPeriod> alarm_periods;
  std::size_t alarms_raised = 0;
  std::vector<OutageRow> outages;          // the link down
  std::vector<OutageRow> offline_periods;  // a site meter offline, the line up
  std::vector<LedgerRow> ledgers;          // per run that ended in range: what it did on the line
  std::vector<RunLimits> limits;           // per run with rounds in range, oldest first
  std::string meter;                       // the site meter shown; empty: every row
};

// Reads the range of the history and builds the report's contents. With more
// than 2 * buckets rounds the rows are thinned: the range is cut into
// `buckets` equal spans of time and each span keeps, per series and run, its
// lowest and its highest value (in the order they came), so that a one-round
// spike or dip is still drawn. Lines never join two runs. Throws
// RuntimeFailure naming the file.
// With `meter`, only that site meter's rows.
ReportData build_report_data(HistoryStore& store, const TimeRange& range,
                             std::size_t buckets = kReportBuckets,
                             const std::optional<std::string>& meter = std::nullopt);

// The shared line of a site's history: the buses whose runs ended in range,
// the ledgers of every site meter's runs and their offline periods.
struct BusReport {
  std::vector<BusRow> buses;
  std::vector<LedgerRow> ledgers;
  std::vector<OutageRow> offline;
};

// Throws RuntimeFailure naming the file.
BusReport build_bus_report(HistoryStore& store, const TimeRange& range);

// The site meters of a history in the order their site file lists them: the
// order their runs began in, each named once. Throws RuntimeFailure naming
// the file.
std::vector<std::string> site_meters_in_order(HistoryStore& store);

// "YYYY-MM-DDTHH:MM:SS[.mmm]" as milliseconds since 1970, the text read as
// UTC; nothing for any other text.
std::optional<int64_t> time_text_ms(const std::string& text);

}  // namespace bench_host
