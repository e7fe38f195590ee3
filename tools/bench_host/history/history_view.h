// A stored history decoded for people and tools: the rows of pmx-host history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "history/history_store.h"
#include "shared/alarm_catalog.h"

namespace bench_host {

// Stored alarms for people, as the round line showed them: a limit alarm's
// caption is the judged value as the device wrote it ("254.199997"), shown as
// "254.2 V", and its text names the rule from the limits kept with its run.
// The stored rows themselves are never changed.
class StoredAlarmTexts {
 public:
  explicit StoredAlarmTexts(const std::vector<RunRow>& runs);

  // The caption for people: a limit alarm's value with its unit; any other
  // caption as stored.
  std::string caption(const AlarmRow& alarm) const;
  // The round line's text, without "raised"/"cleared":
  // "Ua upper limit 253 V reached (254.2 V), level 2".
  std::string text(const AlarmRow& alarm) const;
  // Whether the alarm is one of its run's limit rules.
  bool is_limit_alarm(const AlarmRow& alarm) const;

 private:
  std::map<int64_t, AlarmCatalog> catalogs_;                            // by run
  std::map<int64_t, std::map<std::string, std::string>> limit_alarms_;  // run -> alarm_id -> signal
};

struct Table {
  std::vector<std::string> header;
  std::vector<bool> numeric;  // per column: right-aligned in a text table
  std::vector<std::vector<std::string>> rows;
};

// The words --show takes: "rounds", "alarms", "outages", "ledgers".
const std::vector<std::string>& history_table_kinds();

// What a table shows: "rounds" (time, run, round, outcome, kind, the six phase
// values, detail), "alarms" (the transitions, captions and details for
// people: see StoredAlarmTexts), "outages" (offline periods of a site meter
// among them) or "ledgers" (what each run did on the line: requests, replies,
// response times, time offline, probes, the shared line's utilisation and
// the faults by kind).
// In a file with site meters, a "meter" column follows the first. Rows of
// `meter` only when given.
// Throws InputError for another word.
Table history_table(HistoryStore& store, const TimeRange& range, const std::string& show,
                    const std::optional<std::string>& meter = std::nullopt);

// The meter --meter `asked` for, checked against the site meters `store`
// holds; nothing when `asked` is empty. Throws InputError naming the file, the
// name (with the nearest one held) and the meters held for a name it lacks.
std::optional<std::string> asked_meter(HistoryStore& store, const std::string& asked);

// Everything in the range as one JSON object: "file", "schema_version",
// "rounds", "alarms", "outages", "ledgers", each an array of objects whose members are
// the columns of the tables above; an alarm's "caption" and "detail" are as
// stored, and its "text" is the one for people; a site meter's rows carry
// its "meter".
Json::Value history_json(HistoryStore& store, const TimeRange& range,
                         const std::optional<std::string>& meter = std::nullopt);

}  // namespace bench_host
