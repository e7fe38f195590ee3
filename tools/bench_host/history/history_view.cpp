/*
 * Turns the rows of a history store into output: a table of one kind of row for people, or one
 * JSON document holding rounds, alarms, outages and ledgers. Both read their rows through the
 * store for a time range and an optional meter, and share the helpers that decode a record's phase
 * values and judge a ledger's time-out. Alarms also need the runs, since the limits kept with each
 * run are rebuilt into lookups that decide how an alarm is worded. Neither output function checks
 * the meter filter itself; asked_meter turns a typed name into that filter and refuses an unknown
 * one.
 */
#include "history_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <json/reader.h>

#include "cli_support.h"
#include "quoted_text.h"
#include "session/loaded_settings.h"
#include "shared/bench_error.h"
#include "shared/record_view.h"
#include "shared/timeout_advice.h"

namespace bench_host {

namespace {

// The JSON keys of the phase values. Entry i names element i of phase_values, so the two orders
// must change together, and with them the Ua to Ic columns of the rounds table.
const char* const kPhases[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};

// The six phase values of a stored record, or nothing when it holds none.
std::optional<std::vector<double>> phase_values(const RoundRow& round) {
  // A failed round gives nothing before its bytes are looked at. A completed round whose bytes
  // view_record cannot read gives nothing too, so callers leave the values out instead of showing
  // zeros.
  if (!round.completed) return std::nullopt;
  const std::optional<RecordView> view = view_record(round.record.data(), round.record.size());
  if (!view) return std::nullopt;
  // Always six values: callers index 0 to 5 without checking the size.
  return std::vector<double>{scaled_reading(view->Ua), scaled_reading(view->Ub),
                             scaled_reading(view->Uc), scaled_reading(view->Ia),
                             scaled_reading(view->Ib), scaled_reading(view->Ic)};
}

// A run's limits as the device's tables held them, from the JSON kept with
// the run: signal -> [{"table", "alarm_id", "limit", "recovery", "level"}].
// Nothing for text that is not such an object.
std::optional<LoadedSettings> limits_of_run(const RunRow& run) {
  Json::Value limits;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Text such as "[1]" parses but is no object, and getMemberNames below needs one. The null last
  // argument drops the parser's error text, as a run without readable limits is simply treated as
  // having none.
  if (!reader->parse(run.limits.data(), run.limits.data() + run.limits.size(), &limits, nullptr) ||
      !limits.isObject())
    return std::nullopt;
  LoadedSettings meter;
  meter.b_mode = 5;
  for (const std::string& signal : limits.getMemberNames()) {
    // A signal whose value is not an array is passed over; the other signals are still read.
    if (!limits[signal].isArray()) continue;
    for (const Json::Value& entry : limits[signal]) {
      // One malformed entry is skipped without losing the rest. isObject has to be tested first,
      // because looking up a key in a number or a string throws in JsonCpp. The level is not
      // required: a missing one becomes 0 below.
      if (!entry.isObject() || !entry["alarm_id"].isString() || !entry["limit"].isNumeric() ||
          !entry["recovery"].isNumeric())
        continue;
      // A missing "table" is a null value, which reads as an empty string, matches no table name
      // below and so drops the entry.
      const std::string table = entry["table"].asString();
      LimitTable* into = table == "up"     ? &meter.up_limits
                         : table == "up2"  ? &meter.up2_limits
                         : table == "low"  ? &meter.low_limits
                         : table == "low2" ? &meter.low2_limits
                                           : nullptr;
      // Each table holds one tuple per signal, so a later entry for the same signal and table
      // replaces the earlier one.
      if (into == nullptr) continue;
      (*into)[signal] = LimitTuple{entry["alarm_id"].asString(), entry["limit"].asFloat(),
                                   entry["recovery"].asFloat(), false,
                                   entry["level"].isInt() ? entry["level"].asInt() : 0};
    }
  }
  // An object without a usable entry still gives settings, only with empty tables: its run then
  // has a catalogue but no limit alarms.
  return meter;
}

}  // namespace

// The words history_table accepts, also listed in its error message. A new kind needs an entry
// here and a branch there.
const std::vector<std::string>& history_table_kinds() {
  static const std::vector<std::string> kinds = {"rounds", "alarms", "outages", "ledgers"};
  return kinds;
}

// Fills two lookups keyed by run id: the catalogue that words an alarm and the alarm ids that
// belong to limits. A run whose limits cannot be read gets an entry in neither.
StoredAlarmTexts::StoredAlarmTexts(const std::vector<RunRow>& runs) {
  for (const RunRow& run : runs) {
    const std::optional<LoadedSettings> meter = limits_of_run(run);
    if (!meter) continue;
    catalogs_.emplace(run.id, AlarmCatalog(*meter, {}));
    // Turns the tables round: signal "Ua" with alarm id "A1" becomes "A1" -> "Ua". A signal can
    // have up to four ids here, one from each table; if two signals share an id, the one written
    // last keeps it.
    auto& ids = limit_alarms_[run.id];
    for (const LimitTable* table :
         {&meter->up_limits, &meter->up2_limits, &meter->low_limits, &meter->low2_limits})
      for (const auto& [signal, tuple] : *table) ids[std::get<0>(tuple)] = signal;
  }
}

// True only when the alarm's own run had a limit with this alarm id on this same signal. Limits of
// other runs do not count, as they may have been configured differently.
bool StoredAlarmTexts::is_limit_alarm(const AlarmRow& alarm) const {
  const auto run = limit_alarms_.find(alarm.run_id);
  if (run == limit_alarms_.end()) return false;
  const auto found = run->second.find(alarm.alarm_id);
  return found != run->second.end() && found->second == alarm.signal_id;
}

std::string StoredAlarmTexts::caption(const AlarmRow& alarm) const {
  if (!is_limit_alarm(alarm)) return alarm.caption;
  // The device writes the value it judged with six decimals of a float.
  char* end = nullptr;
  // strtof leaves end at the first character it did not use, so "12.5V" stops at the V and is
  // returned as stored. An empty caption would leave end on the terminator and pass for 0, hence
  // the separate test for it.
  const float value = std::strtof(alarm.caption.c_str(), &end);
  if (alarm.caption.empty() || *end != '\0') return alarm.caption;
  const std::string unit = signal_unit(alarm.signal_id);
  // Without a unit there is no trailing space either.
  return plain_number(value) + (unit.empty() ? "" : " " + unit);
}

// Hands describe the stored caption, not the shortened one from caption(). An alarm whose run has
// no catalogue is worded by an empty one, so it still gets a text.
std::string StoredAlarmTexts::text(const AlarmRow& alarm) const {
  const auto catalog = catalogs_.find(alarm.run_id);
  const AlarmCatalog none;
  return (catalog != catalogs_.end() ? catalog->second : none)
      .describe(alarm.level, alarm.signal_id, alarm.alarm_id, alarm.caption, alarm.active);
}

namespace {

// A file with site meters shows each row's meter after its first column.
void add_meter_column(Table& table, const std::vector<std::string>& meters_of_rows) {
  // Header, numeric flags and rows must shift together, or the columns no longer line up: "time,
  // run" becomes "time, meter, run" in each. meters_of_rows needs one entry per row, in row order.
  table.header.insert(table.header.begin() + 1, "meter");
  table.numeric.insert(table.numeric.begin() + 1, false);
  for (std::size_t i = 0; i < table.rows.size(); ++i)
    table.rows[i].insert(table.rows[i].begin() + 1, meters_of_rows[i]);
}

// "timeout 2, crc 1", or "none".
std::string counts_text(const std::vector<std::pair<std::string, long>>& counts) {
  std::string text;
  for (const auto& [kind, count] : counts)
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

// The advice on the ledger's time-out; nothing when no reply was measured or
// the ledger was stored before what it needs was kept.
std::optional<TimeoutAdvice> ledger_advice(const LedgerRow& ledger) {
  // All three are dereferenced below, so a single missing one means no advice.
  if (!ledger.response_max_ms || !ledger.request_wire_ms || !ledger.response_timeout_ms)
    return std::nullopt;
  return advise_timeout(*ledger.request_wire_ms, *ledger.response_max_ms,
                        *ledger.response_timeout_ms);
}

std::string faults_text(const LedgerRow& ledger) {
  return counts_text(ledger.faults);
}

// The replies that refused: "exception 24", or "none".
std::string refusals_text(const LedgerRow& ledger) {
  // Everything but "data" counts as a refusal, "bad_length" included: data 90, exception 24 gives
  // "exception 24".
  std::vector<std::pair<std::string, long>> refusals;
  for (const auto& entry : ledger.replies_by_kind)
    if (entry.first != "data") refusals.push_back(entry);
  return counts_text(refusals);
}

// Seconds to the millisecond, as the run measured them.
std::string seconds_text(double seconds) {
  char text[32];
  // Rounds to three decimals: 12.3456 becomes "12.346". snprintf cuts text that does not fit the
  // buffer instead of writing past it.
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string optional_text(const std::optional<double>& value) {
  // An empty cell means not measured, which a 0 would hide.
  return value ? decimal_text(*value) : "";
}

// A share (0..1) as a percentage with one decimal, as the summary prints it.
std::string percent_text(double share) {
  char text[32];
  // For example, 0.0374 becomes "3.7"; the percent sign stands in the column's header.
  std::snprintf(text, sizeof text, "%.1f", 100 * share);
  return text;
}

}  // namespace

// Each branch sets a header with as many numeric flags as names, then adds one row and one
// meters_of_rows entry per stored row. The meter column relies on that pairing at the end.
Table history_table(HistoryStore& store, const TimeRange& range, const std::string& show,
                    const std::optional<std::string>& meter) {
  Table table;
  std::vector<std::string> meters_of_rows;
  if (show == "rounds") {
    table.header = {"time", "run", "round", "outcome", "kind", "Ua",
                    "Ub",   "Uc",  "Ia",    "Ib",      "Ic",   "detail"};
    table.numeric = {false, true, true, false, false, true, true, true, true, true, true, false};
    for (const RoundRow& round : store.read_rounds(range, meter)) {
      meters_of_rows.push_back(round.meter);
      std::vector<std::string> row = {round.time, std::to_string(round.run_id),
                                      std::to_string(round.round),
                                      round.completed ? "completed" : "failed", round.kind};
      const std::optional<std::vector<double>> values = phase_values(round);
      // A round without values still gets six blank cells, so that its detail stays in the last
      // column.
      for (std::size_t i = 0; i < 6; ++i) row.push_back(values ? decimal_text((*values)[i]) : "");
      row.push_back(round.detail);
      table.rows.push_back(std::move(row));
    }
  } else if (show == "alarms") {
    table.header = {"time", "run",      "round",   "change", "level",
                    "id",   "alarm_id", "caption", "detail"};
    table.numeric = {false, true, true, false, true, false, false, false, false};
    // Built from all the runs in the file, whatever the range, because an alarm is worded by the
    // limits of its run, which may have started before the range.
    const StoredAlarmTexts texts(store.read_runs());
    for (const AlarmRow& alarm : store.read_alarms(range, meter)) {
      meters_of_rows.push_back(alarm.meter);
      // A limit alarm's detail repeats the raw value: the round line's text
      // says the same for people.
      const bool limit = texts.is_limit_alarm(alarm);
      table.rows.push_back({alarm.time, std::to_string(alarm.run_id), std::to_string(alarm.round),
                            alarm.active ? "raised" : "cleared", std::to_string(alarm.level),
                            alarm.signal_id, alarm.alarm_id, texts.caption(alarm),
                            limit ? texts.text(alarm) : alarm.detail});
    }
  } else if (show == "outages") {
    table.header = {"began", "ended", "run", "rounds_missed", "reason"};
    table.numeric = {false, false, true, true, false};
    for (const OutageRow& outage : store.read_outages(range, meter)) {
      meters_of_rows.push_back(outage.meter);
      table.rows.push_back({outage.began, outage.ended, std::to_string(outage.run_id),
                            std::to_string(outage.rounds_missed), outage.reason});
    }
  } else if (show == "ledgers") {
    table.header = {"ended",          "run",     "requests", "replies",       "refusals",
                    "p50_ms",         "p95_ms",  "max_ms",   "times_offline", "offline_s",
                    "rounds_skipped", "probes",  "answered", "bus_%",         "timeout_ms",
                    "suggested_ms",   "timeout", "faults"};
    // Refusals and faults are not numeric although they contain counts: their cells are texts such
    // as "timeout 2, crc 1".
    table.numeric = {false, true, true, true, false, true, true, true,  true,
                     true,  true, true, true, true,  true, true, false, false};
    for (const LedgerRow& ledger : store.read_ledgers(range, meter)) {
      meters_of_rows.push_back(ledger.meter);
      // Without advice the suggested_ms and timeout cells stay blank, while timeout_ms is still
      // filled when the ledger kept it, as for a run that got no reply.
      const std::optional<TimeoutAdvice> advice = ledger_advice(ledger);
      table.rows.push_back(
          {ledger.ended, std::to_string(ledger.run_id), std::to_string(ledger.requests),
           std::to_string(ledger.replies), refusals_text(ledger),
           optional_text(ledger.response_p50_ms), optional_text(ledger.response_p95_ms),
           optional_text(ledger.response_max_ms), std::to_string(ledger.times_offline),
           seconds_text(ledger.offline_s), std::to_string(ledger.rounds_skipped),
           std::to_string(ledger.probes), std::to_string(ledger.probes_answered),
           ledger.bus_utilisation ? percent_text(*ledger.bus_utilisation) : "",
           ledger.response_timeout_ms ? std::to_string(*ledger.response_timeout_ms) : "",
           advice ? std::to_string(advice->suggested_ms) : "",
           advice ? verdict_word(advice->verdict) : "", faults_text(ledger)});
    }
  } else {
    // An unknown kind ends here, before any rows are read.
    std::string words;
    for (const std::string& kind : history_table_kinds())
      words += (words.empty() ? "" : ", ") + kind;
    throw InputError("--show: \"" + show + "\" is not one of " + words);
  }
  // Asks about the whole file, not the rows found, so the columns do not change with the range or
  // the meter asked for. A lone meter's row in such a file has an empty meter cell.
  if (!store.meters().empty()) add_meter_column(table, meters_of_rows);
  return table;
}

std::optional<std::string> asked_meter(HistoryStore& store, const std::string& asked) {
  // No name means no filter, so rows of every meter are read. The store's '' for a lone meter's
  // rows therefore cannot be asked for through this function.
  if (asked.empty()) return std::nullopt;
  const std::vector<std::string> meters = store.meters();
  if (std::find(meters.begin(), meters.end(), asked) == meters.end()) {
    std::string known;
    for (const std::string& name : meters) known += (known.empty() ? "" : ", ") + name;
    // The message ends with the known names, or says that the file has no named meters when the
    // list is empty.
    throw InputError(
        store.path() + ": --meter " + tool_input::quoted(asked) +
        ": no such meter in this history" + cli_support::did_you_mean(asked, meters) +
        (meters.empty() ? " (it holds a lone meter's rows)" : " (meters: " + known + ")"));
  }
  return asked;
}

// Holds all four kinds at once, with values as stored where the table shortens them. What is
// unknown is left out as a key instead of being written as an empty text.
Json::Value history_json(HistoryStore& store, const TimeRange& range,
                         const std::optional<std::string>& meter) {
  Json::Value out(Json::objectValue);
  out["file"] = store.path();
  out["schema_version"] = store.found_version();
  // The empty array is put in place first and then filled through the reference, so the key is
  // there even when no row lies in the range. The other three kinds do the same.
  Json::Value& rounds = out["rounds"] = Json::Value(Json::arrayValue);
  for (const RoundRow& round : store.read_rounds(range, meter)) {
    Json::Value row(Json::objectValue);
    row["time"] = round.time;
    if (!round.meter.empty()) row["meter"] = round.meter;
    row["run"] = static_cast<Json::Int64>(round.run_id);
    row["round"] = round.round;
    row["outcome"] = round.completed ? "completed" : "failed";
    if (!round.completed) {
      row["kind"] = round.kind;
      row["detail"] = round.detail;
    }
    if (const std::optional<std::vector<double>> values = phase_values(round)) {
      for (std::size_t i = 0; i < 6; ++i) row[kPhases[i]] = (*values)[i];
    }
    rounds.append(row);
  }
  Json::Value& alarms = out["alarms"] = Json::Value(Json::arrayValue);
  const StoredAlarmTexts texts(store.read_runs());
  for (const AlarmRow& alarm : store.read_alarms(range, meter)) {
    Json::Value row(Json::objectValue);
    row["time"] = alarm.time;
    if (!alarm.meter.empty()) row["meter"] = alarm.meter;
    row["run"] = static_cast<Json::Int64>(alarm.run_id);
    row["round"] = alarm.round;
    row["active"] = alarm.active;
    row["level"] = alarm.level;
    row["id"] = alarm.signal_id;
    row["alarm_id"] = alarm.alarm_id;
    // The caption and detail stay as stored even for a limit alarm; the worded form goes into
    // "text" beside them.
    row["caption"] = alarm.caption;
    row["detail"] = alarm.detail;
    row["text"] = texts.text(alarm);
    alarms.append(row);
  }
  Json::Value& outages = out["outages"] = Json::Value(Json::arrayValue);
  for (const OutageRow& outage : store.read_outages(range, meter)) {
    Json::Value row(Json::objectValue);
    row["began"] = outage.began;
    if (!outage.meter.empty()) row["meter"] = outage.meter;
    row["ended"] = outage.ended;
    row["run"] = static_cast<Json::Int64>(outage.run_id);
    row["rounds_missed"] = outage.rounds_missed;
    row["reason"] = outage.reason;
    outages.append(row);
  }
  Json::Value& ledgers = out["ledgers"] = Json::Value(Json::arrayValue);
  for (const LedgerRow& ledger : store.read_ledgers(range, meter)) {
    Json::Value row(Json::objectValue);
    row["ended"] = ledger.ended;
    if (!ledger.meter.empty()) row["meter"] = ledger.meter;
    row["run"] = static_cast<Json::Int64>(ledger.run_id);
    // The counts are long, which on some platforms matches none of Json::Value's integer
    // constructors exactly and makes the call ambiguous; the cast picks one.
    row["requests"] = static_cast<Json::Int64>(ledger.requests);
    row["replies"] = static_cast<Json::Int64>(ledger.replies);
    // Stays an empty object when there were no faults, so readers find the key in every ledger.
    Json::Value faults(Json::objectValue);
    for (const auto& [kind, count] : ledger.faults) faults[kind] = static_cast<Json::Int64>(count);
    row["faults"] = faults;
    Json::Value by_kind(Json::objectValue);
    for (const auto& [kind, count] : ledger.replies_by_kind)
      by_kind[kind] = static_cast<Json::Int64>(count);
    row["replies_by_kind"] = by_kind;
    if (ledger.response_p50_ms) row["response_p50_ms"] = *ledger.response_p50_ms;
    if (ledger.response_p95_ms) row["response_p95_ms"] = *ledger.response_p95_ms;
    if (ledger.response_max_ms) row["response_max_ms"] = *ledger.response_max_ms;
    row["times_offline"] = ledger.times_offline;
    row["offline_s"] = ledger.offline_s;
    row["rounds_skipped"] = ledger.rounds_skipped;
    row["probes"] = static_cast<Json::Int64>(ledger.probes);
    row["probes_answered"] = static_cast<Json::Int64>(ledger.probes_answered);
    // Stays a share from 0 to 1 here, while the table prints a percentage: 0.037 against "3.7".
    if (ledger.bus_utilisation) row["bus_utilisation"] = *ledger.bus_utilisation;
    if (ledger.request_wire_ms) row["request_wire_ms"] = *ledger.request_wire_ms;
    if (ledger.response_timeout_ms)
      row["response_timeout_ms"] = static_cast<Json::Int64>(*ledger.response_timeout_ms);
    // Both keys appear together or not at all, by the same rule as the table's last-but-one
    // columns.
    if (const std::optional<TimeoutAdvice> advice = ledger_advice(ledger)) {
      row["suggested_timeout_ms"] = advice->suggested_ms;
      row["timeout"] = verdict_word(advice->verdict);
    }
    ledgers.append(row);
  }
  return out;
}

}  // namespace bench_host
