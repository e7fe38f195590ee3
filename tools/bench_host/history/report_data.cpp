#include "report_data.h"

#include <json/reader.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "shared/record_view.h"

namespace bench_host {

namespace {

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct Sample {
  int64_t time_ms;
  std::array<double, 6> values;
};

struct Extreme {
  double value;
  int64_t time_ms;
};

// Per bucket: per series its lowest and highest sample, then two rows in time
// order. A bucket with a single sample gives one row.
std::vector<DrawnRow> thin(const std::vector<Sample>& samples, int64_t first, int64_t last,
                           std::size_t buckets, const std::vector<int64_t>& failed_times) {
  const int64_t span = last - first + 1;
  auto bucket_of = [&](int64_t t) {
    return static_cast<std::size_t>(std::min<int64_t>(
        static_cast<int64_t>(buckets) - 1, (t - first) * static_cast<int64_t>(buckets) / span));
  };
  struct Bucket {
    std::size_t count = 0;
    int64_t first_ms = 0, last_ms = 0;
    std::array<Extreme, 6> low{}, high{};
    std::optional<int64_t> failed_ms;
  };
  std::vector<Bucket> all(buckets);
  for (const Sample& sample : samples) {
    Bucket& b = all[bucket_of(sample.time_ms)];
    if (b.count == 0) {
      b.first_ms = sample.time_ms;
      for (std::size_t s = 0; s < 6; ++s) b.low[s] = b.high[s] = {sample.values[s], sample.time_ms};
    }
    b.last_ms = sample.time_ms;
    for (std::size_t s = 0; s < 6; ++s) {
      if (sample.values[s] < b.low[s].value) b.low[s] = {sample.values[s], sample.time_ms};
      if (sample.values[s] > b.high[s].value) b.high[s] = {sample.values[s], sample.time_ms};
    }
    ++b.count;
  }
  for (int64_t t : failed_times) {
    Bucket& b = all[bucket_of(t)];
    if (!b.failed_ms) b.failed_ms = t;
  }
  std::vector<DrawnRow> rows;
  for (const Bucket& b : all) {
    if (b.count == 0) {
      // A span with failed rounds only breaks the lines.
      if (b.failed_ms) rows.push_back(DrawnRow{*b.failed_ms, {}});
      continue;
    }
    DrawnRow early{b.first_ms, {}}, late{b.last_ms, {}};
    for (std::size_t s = 0; s < 6; ++s) {
      const bool low_first = b.low[s].time_ms <= b.high[s].time_ms;
      early.values[s] = low_first ? b.low[s].value : b.high[s].value;
      late.values[s] = low_first ? b.high[s].value : b.low[s].value;
    }
    rows.push_back(early);
    if (b.count > 1) rows.push_back(late);
  }
  return rows;
}

}  // namespace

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
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const int64_t days = days_from_civil(number(0, 4), month, day);
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * 1000 + (text.size() == 23 ? number(20, 3) : 0);
}

ReportData build_report_data(HistoryStore& store, const TimeRange& range, std::size_t buckets) {
  ReportData data;
  data.file = store.path();
  buckets = std::max<std::size_t>(buckets, 1);

  std::vector<Sample> samples;
  std::vector<int64_t> failed_times;
  std::array<double, 6> sums{};
  for (const RoundRow& round : store.read_rounds(range)) {
    const std::optional<int64_t> time = time_text_ms(round.time);
    if (!time) continue;
    if (data.first_time.empty()) data.first_time = round.time;
    data.last_time = round.time;
    ++data.attempted;
    const std::optional<RecordView> view =
        round.completed ? view_record(round.record.data(), round.record.size()) : std::nullopt;
    if (!view) {
      const std::string kind = round.completed ? "no_record" : round.kind;
      ++data.failed_by_kind[kind];
      failed_times.push_back(*time);
      data.failures.push_back(FailureMark{*time, kind, 1});
      continue;
    }
    ++data.completed;
    const std::array<double, 6> values = {scaled_reading(view->Ua), scaled_reading(view->Ub),
                                          scaled_reading(view->Uc), scaled_reading(view->Ia),
                                          scaled_reading(view->Ib), scaled_reading(view->Ic)};
    for (std::size_t s = 0; s < 6; ++s) {
      PhaseStats& stats = data.stats[s];
      if (stats.count == 0 || values[s] < stats.min) stats.min = values[s];
      if (stats.count == 0 || values[s] > stats.max) stats.max = values[s];
      ++stats.count;
      sums[s] += values[s];
    }
    samples.push_back(Sample{*time, values});
  }
  for (std::size_t s = 0; s < 6; ++s)
    if (data.stats[s].count > 0)
      data.stats[s].mean = sums[s] / static_cast<double>(data.stats[s].count);

  const int64_t first = data.first_time.empty() ? 0 : *time_text_ms(data.first_time);
  const int64_t last = data.last_time.empty() ? 0 : *time_text_ms(data.last_time);
  if (data.attempted > 2 * buckets) {
    data.thinned = true;
    data.rows = thin(samples, first, last, buckets, failed_times);
    // Failure marks are thinned the same way: one per span and kind.
    std::map<std::pair<std::size_t, std::string>, FailureMark> marks;
    const int64_t span = last - first + 1;
    for (const FailureMark& mark : data.failures) {
      const auto bucket =
          static_cast<std::size_t>((mark.time_ms - first) * static_cast<int64_t>(buckets) / span);
      auto [entry, fresh] = marks.try_emplace({bucket, mark.kind}, mark);
      if (!fresh) ++entry->second.count;
    }
    data.failures.clear();
    for (const auto& [key, mark] : marks) data.failures.push_back(mark);
    std::sort(data.failures.begin(), data.failures.end(),
              [](const FailureMark& a, const FailureMark& b) { return a.time_ms < b.time_ms; });
  } else {
    // Every round is drawn; a failed one breaks the lines.
    std::size_t next_failure = 0;
    for (const Sample& sample : samples) {
      while (next_failure < failed_times.size() && failed_times[next_failure] < sample.time_ms)
        data.rows.push_back(DrawnRow{failed_times[next_failure++], {}});
      DrawnRow row{sample.time_ms, {}};
      for (std::size_t s = 0; s < 6; ++s) row.values[s] = sample.values[s];
      data.rows.push_back(row);
    }
    while (next_failure < failed_times.size())
      data.rows.push_back(DrawnRow{failed_times[next_failure++], {}});
  }

  // Alarm periods from the transitions: a raise opens one, a clear closes it.
  // A clear with no raise in range closes a period that began before it.
  std::map<std::pair<std::string, std::string>, AlarmPeriod> open;
  for (const AlarmRow& alarm : store.read_alarms(range)) {
    const std::optional<int64_t> time = time_text_ms(alarm.time);
    if (!time) continue;
    const auto key = std::make_pair(alarm.signal_id, alarm.alarm_id);
    if (alarm.active) {
      ++data.alarms_raised;
      if (open.count(key) == 0)
        open[key] = AlarmPeriod{*time,      *time,         false,           alarm.time,
                                alarm.time, alarm.caption, alarm.signal_id, alarm.alarm_id};
      continue;
    }
    auto found = open.find(key);
    AlarmPeriod period = found != open.end() ? found->second
                                             : AlarmPeriod{std::min(first, *time),
                                                           *time,
                                                           false,
                                                           std::min(data.first_time, alarm.time),
                                                           alarm.time,
                                                           alarm.caption,
                                                           alarm.signal_id,
                                                           alarm.alarm_id};
    period.end_ms = *time;
    period.end_text = alarm.time;
    data.alarm_periods.push_back(period);
    if (found != open.end()) open.erase(found);
  }
  for (auto& [key, period] : open) {
    period.end_ms = std::max(period.begin_ms, last);
    period.end_text = data.last_time;
    period.still_active = true;
    data.alarm_periods.push_back(period);
  }

  data.outages = store.read_outages(range);

  // The limits of every run that has rounds in the range; a later run's
  // entry for a signal replaces an earlier one.
  for (const RunRow& run : store.read_runs()) {
    Json::Value limits;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(run.limits.data(), run.limits.data() + run.limits.size(), &limits,
                       nullptr) ||
        !limits.isObject())
      continue;
    if (!range.to.empty() && run.started.compare(0, range.to.size(), range.to) > 0) continue;
    for (const std::string& signal : limits.getMemberNames()) data.limits[signal] = limits[signal];
  }
  return data;
}

}  // namespace bench_host
