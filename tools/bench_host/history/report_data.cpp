/*
 * Turns the stored rows of a history into the figures and drawable rows of a report.
 * build_report_data first walks the rounds, splitting them into failures and samples and gathering
 * the statistics; only then does it choose between drawing all rounds and thinning them, so the
 * figures do not depend on thinning. Pairing alarm transitions into periods comes later because it
 * needs the first and last round times. Stored times become milliseconds through time_text_ms, and
 * a round or alarm whose time does not parse is left out. build_bus_report gathers the rows of the
 * shared line separately.
 */
#include "report_data.h"

#include <json/reader.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "history/history_view.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

// Days since 1 January 1970 in the Gregorian calendar. The year is counted from March, so a leap
// day falls at its end and the month lengths follow one formula. Eras of 400 years have 146097
// days each. For 1 January 1970 the year becomes 1969, era 4, year of era 369, day of year 306 and
// day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// A completed round whose record could be decoded; the values stand in the order Ua, Ub, Uc, Ia,
// Ib, Ic.
struct Sample {
  int64_t time_ms;
  int64_t run_id;
  std::array<double, 6> values;
};

// The time is kept beside the value so that thin() can tell whether the low or the high came
// first.
struct Extreme {
  double value;
  int64_t time_ms;
};

// A row that breaks the lines between two runs, between the last drawn time
// of one and the first of the next.
DrawnRow run_break(int64_t before_ms, int64_t after_ms) {
  // The empty braces leave all six values unset, which is what breaks the lines. Runs ending at
  // 1000 and starting at 5000 get their break at 3000.
  return DrawnRow{before_ms + (after_ms - before_ms) / 2, {}};
}

// Per bucket and run: per series its lowest and highest sample, then two rows
// in time order. A group with a single sample gives one row. Samples come in
// time order.
std::vector<DrawnRow> thin(const std::vector<Sample>& samples, int64_t first, int64_t last,
                           std::size_t buckets, const std::vector<int64_t>& failed_times) {
  // The + 1 counts both end points, so the last time still falls in the last bucket: with times 0
  // to 9999 and 1000 buckets, 9999 * 1000 / 10000 gives bucket 999.
  const int64_t span = last - first + 1;
  auto bucket_of = [&](int64_t t) {
    return static_cast<std::size_t>(std::min<int64_t>(
        static_cast<int64_t>(buckets) - 1, (t - first) * static_cast<int64_t>(buckets) / span));
  };
  // Consecutive samples that share both bucket and run. A bucket in which a new run starts
  // therefore gives two groups, and no extreme is taken across runs.
  struct Group {
    std::size_t bucket = 0;
    int64_t run_id = 0;
    std::size_t count = 0;
    int64_t first_ms = 0, last_ms = 0;
    std::array<Extreme, 6> low{}, high{};
  };
  std::vector<Group> groups;
  std::vector<bool> drawn(buckets, false);
  for (const Sample& sample : samples) {
    const std::size_t bucket = bucket_of(sample.time_ms);
    if (groups.empty() || groups.back().bucket != bucket || groups.back().run_id != sample.run_id) {
      Group g;
      g.bucket = bucket;
      g.run_id = sample.run_id;
      g.first_ms = sample.time_ms;
      // The first sample seeds both extremes, so the zeros of a fresh Group never count as
      // readings.
      for (std::size_t s = 0; s < 6; ++s) g.low[s] = g.high[s] = {sample.values[s], sample.time_ms};
      groups.push_back(g);
      drawn[bucket] = true;
    }
    Group& g = groups.back();
    g.last_ms = sample.time_ms;
    for (std::size_t s = 0; s < 6; ++s) {
      // Strict comparisons keep the earliest time among equal extremes.
      if (sample.values[s] < g.low[s].value) g.low[s] = {sample.values[s], sample.time_ms};
      if (sample.values[s] > g.high[s].value) g.high[s] = {sample.values[s], sample.time_ms};
    }
    ++g.count;
  }
  std::vector<DrawnRow> rows;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    if (i > 0 && groups[i - 1].run_id != g.run_id)
      rows.push_back(run_break(groups[i - 1].last_ms, g.first_ms));
    // All six series share the two rows, so the extremes are drawn at the group's first and last
    // time and not at their own; only their order survives. Values 230, 251, 229 at 0, 400 and 900
    // ms have the high before the low, so 251 is drawn at 0 and 229 at 900.
    DrawnRow early{g.first_ms, {}}, late{g.last_ms, {}};
    for (std::size_t s = 0; s < 6; ++s) {
      const bool low_first = g.low[s].time_ms <= g.high[s].time_ms;
      early.values[s] = low_first ? g.low[s].value : g.high[s].value;
      late.values[s] = low_first ? g.high[s].value : g.low[s].value;
    }
    rows.push_back(early);
    if (g.count > 1) rows.push_back(late);
  }
  // A span with failed rounds only breaks the lines.
  std::vector<bool> broken(buckets, false);
  for (int64_t t : failed_times) {
    const std::size_t bucket = bucket_of(t);
    // A bucket that already has samples keeps its lines whole, and one with failures only needs a
    // single break row.
    if (drawn[bucket] || broken[bucket]) continue;
    broken[bucket] = true;
    rows.push_back(DrawnRow{t, {}});
  }
  // The breaks for failed rounds were appended after all groups and must be moved into place. A
  // stable sort keeps the early row before the late one when both have the same time.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DrawnRow& a, const DrawnRow& b) { return a.time_ms < b.time_ms; });
  return rows;
}

}  // namespace

// The text must fit the pattern in length and in each position before a number is read, so
// std::stoul below sees digits only and cannot throw.
std::optional<int64_t> time_text_ms(const std::string& text) {
  static constexpr char kPattern[] = "9999-99-99T99:99:99.999";
  if (text.size() != 19 && text.size() != 23) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == '9' ? !digit : text[i] != kPattern[i]) return std::nullopt;
  }
  auto number = [&text](std::size_t at, std::size_t length) {
    return static_cast<unsigned>(std::stoul(text.substr(at, length)));
  };
  const unsigned month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is let through for a leap second and counts as the start of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const int64_t days = days_from_civil(number(0, 4), month, day);
  // One and a half seconds past midnight on the second day of 1970 give 1 day, 86401 seconds and
  // 86401500 ms.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * 1000 + (text.size() == 23 ? number(20, 3) : 0);
}

ReportData build_report_data(HistoryStore& store, const TimeRange& range, std::size_t buckets,
                             const std::optional<std::string>& meter) {
  ReportData data;
  data.file = store.path();
  data.meter = meter.value_or("");
  // At least one bucket must exist for thin() to put samples in.
  buckets = std::max<std::size_t>(buckets, 1);

  std::vector<Sample> samples;
  std::vector<int64_t> failed_times;
  std::array<double, 6> sums{};
  std::map<int64_t, std::pair<int64_t, int64_t>> run_spans;  // run -> first, last time
  for (const RoundRow& round : store.read_rounds(range, meter)) {
    const std::optional<int64_t> time = time_text_ms(round.time);
    if (!time) continue;
    // The first round of a run sets both ends of its span; later ones can only widen it. The
    // limits are drawn over these spans further down.
    auto [span, fresh] = run_spans.try_emplace(round.run_id, *time, *time);
    if (!fresh) {
      span->second.first = std::min(span->second.first, *time);
      span->second.second = std::max(span->second.second, *time);
    }
    if (data.first_time.empty()) data.first_time = round.time;
    data.last_time = round.time;
    ++data.attempted;
    const std::optional<RecordView> view =
        round.completed ? view_record(round.record.data(), round.record.size()) : std::nullopt;
    // A round marked completed whose record does not decode counts as failed, under the kind
    // "no_record". So attempted equals completed plus the sum of failed_by_kind.
    if (!view) {
      const std::string kind = round.completed ? "no_record" : round.kind;
      ++data.failed_by_kind[kind];
      failed_times.push_back(*time);
      data.failures.push_back(FailureMark{*time, kind, 1});
      continue;
    }
    ++data.completed;
    // This order must match kPhases and the volt and ampere split in report_page.cpp, which go by
    // index.
    const std::array<double, 6> values = {scaled_reading(view->Ua), scaled_reading(view->Ub),
                                          scaled_reading(view->Uc), scaled_reading(view->Ia),
                                          scaled_reading(view->Ib), scaled_reading(view->Ic)};
    for (std::size_t s = 0; s < 6; ++s) {
      PhaseStats& stats = data.stats[s];
      // The count test lets the first value replace the initial 0; without it a minimum of 230
      // would stay at 0.
      if (stats.count == 0 || values[s] < stats.min) stats.min = values[s];
      if (stats.count == 0 || values[s] > stats.max) stats.max = values[s];
      ++stats.count;
      sums[s] += values[s];
    }
    samples.push_back(Sample{*time, round.run_id, values});
  }
  for (std::size_t s = 0; s < 6; ++s)
    if (data.stats[s].count > 0)
      data.stats[s].mean = sums[s] / static_cast<double>(data.stats[s].count);

  // The dereference holds because first_time and last_time are only set from texts that parsed.
  const int64_t first = data.first_time.empty() ? 0 : *time_text_ms(data.first_time);
  const int64_t last = data.last_time.empty() ? 0 : *time_text_ms(data.last_time);
  // Thinning draws up to two rows per bucket and run, so it starts only above that number: with
  // 1000 buckets, 2000 rounds are drawn whole and 2001 are thinned. Failed rounds count too.
  if (data.attempted > 2 * buckets) {
    data.thinned = true;
    data.rows = thin(samples, first, last, buckets, failed_times);
    // Failure marks are thinned the same way: one per span and kind.
    std::map<std::pair<std::size_t, std::string>, FailureMark> marks;
    const int64_t span = last - first + 1;
    for (const FailureMark& mark : data.failures) {
      const auto bucket =
          static_cast<std::size_t>((mark.time_ms - first) * static_cast<int64_t>(buckets) / span);
      // The first mark of a span and kind keeps its time and takes up the later ones: three
      // failures of one kind in a span become one mark with count 3.
      auto [entry, fresh] = marks.try_emplace({bucket, mark.kind}, mark);
      if (!fresh) ++entry->second.count;
    }
    data.failures.clear();
    for (const auto& [key, mark] : marks) data.failures.push_back(mark);
    // The map is ordered by span and then by kind, so marks within one span may be out of time
    // order until sorted.
    std::sort(data.failures.begin(), data.failures.end(),
              [](const FailureMark& a, const FailureMark& b) { return a.time_ms < b.time_ms; });
  } else {
    // Every round is drawn; a failed one, or a new run, breaks the lines.
    std::size_t next_failure = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const Sample& sample = samples[i];
      // Merges the two lists; a failure with the same time as a sample goes after it.
      while (next_failure < failed_times.size() && failed_times[next_failure] < sample.time_ms)
        data.rows.push_back(DrawnRow{failed_times[next_failure++], {}});
      if (i > 0 && samples[i - 1].run_id != sample.run_id)
        data.rows.push_back(run_break(samples[i - 1].time_ms, sample.time_ms));
      DrawnRow row{sample.time_ms, {}};
      for (std::size_t s = 0; s < 6; ++s) row.values[s] = sample.values[s];
      data.rows.push_back(row);
    }
    while (next_failure < failed_times.size())
      data.rows.push_back(DrawnRow{failed_times[next_failure++], {}});
  }

  // Alarm periods from the transitions: a raise opens one, a clear closes it.
  // A clear with no raise in range closes a period that began before it.
  const std::vector<RunRow> runs = store.read_runs();
  const StoredAlarmTexts texts(runs);
  std::map<std::pair<std::string, std::string>, AlarmPeriod> open;
  for (const AlarmRow& alarm : store.read_alarms(range, meter)) {
    const std::optional<int64_t> time = time_text_ms(alarm.time);
    if (!time) continue;
    const auto key = std::make_pair(alarm.signal_id, alarm.alarm_id);
    const std::string caption = texts.is_limit_alarm(alarm) ? texts.text(alarm) : alarm.caption;
    if (alarm.active) {
      ++data.alarms_raised;
      // A repeated raise adds to alarms_raised but leaves the open period and its begin as they
      // are.
      if (open.count(key) == 0)
        open[key] = AlarmPeriod{*time,      *time,   false,           alarm.time,
                                alarm.time, caption, alarm.signal_id, alarm.alarm_id};
      continue;
    }
    auto found = open.find(key);
    // The period with no raise starts at the first round, or at the clear itself if that is
    // earlier. The texts can be compared directly because their fixed layout sorts by time.
    AlarmPeriod period = found != open.end() ? found->second
                                             : AlarmPeriod{std::min(first, *time),
                                                           *time,
                                                           false,
                                                           std::min(data.first_time, alarm.time),
                                                           alarm.time,
                                                           caption,
                                                           alarm.signal_id,
                                                           alarm.alarm_id};
    period.end_ms = *time;
    period.end_text = alarm.time;
    data.alarm_periods.push_back(period);
    if (found != open.end()) open.erase(found);
  }
  for (auto& [key, period] : open) {
    // An alarm raised after the last round would otherwise end before it began.
    period.end_ms = std::max(period.begin_ms, last);
    period.end_text = data.last_time;
    period.still_active = true;
    data.alarm_periods.push_back(period);
  }

  for (OutageRow& outage : store.read_outages(range, meter))
    (is_offline_period(outage) ? data.offline_periods : data.outages).push_back(std::move(outage));
  data.ledgers = store.read_ledgers(range, meter);

  // The limits of every run that has rounds in the range, each drawn over
  // that run's rounds only.
  for (const RunRow& run : runs) {
    const auto span = run_spans.find(run.id);
    if (span == run_spans.end()) continue;
    RunLimits entry;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A run whose limits are no JSON object, or an empty one, adds no entry.
    if (!reader->parse(run.limits.data(), run.limits.data() + run.limits.size(), &entry.limits,
                       nullptr) ||
        !entry.limits.isObject() || entry.limits.empty())
      continue;
    entry.run_id = run.id;
    entry.begin_ms = span->second.first;
    entry.end_ms = span->second.second;
    data.limits.push_back(std::move(entry));
  }
  return data;
}

// The linear search keeps the order of first appearance, which a sorted set would lose. Runs
// without a meter name are passed over.
std::vector<std::string> site_meters_in_order(HistoryStore& store) {
  std::vector<std::string> names;
  for (const RunRow& run : store.read_runs())  // oldest first
    if (!run.meter.empty() && std::find(names.begin(), names.end(), run.meter) == names.end())
      names.push_back(run.meter);
  return names;
}

// Takes rows of all meters at once. Ledgers without a meter name are dropped, and so are outages
// that are not a site meter's offline period.
BusReport build_bus_report(HistoryStore& store, const TimeRange& range) {
  BusReport report;
  report.buses = store.read_buses(range);
  for (LedgerRow& ledger : store.read_ledgers(range))
    if (!ledger.meter.empty()) report.ledgers.push_back(std::move(ledger));
  for (OutageRow& outage : store.read_outages(range))
    if (!outage.meter.empty() && is_offline_period(outage))
      report.offline.push_back(std::move(outage));
  return report;
}

}  // namespace bench_host
