#include "history_view.h"

#include <optional>

#include "shared/bench_error.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

const char* const kPhases[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};

// The six phase values of a stored record, or nothing when it holds none.
std::optional<std::vector<double>> phase_values(const RoundRow& round) {
  if (!round.completed) return std::nullopt;
  const std::optional<RecordView> view = view_record(round.record.data(), round.record.size());
  if (!view) return std::nullopt;
  return std::vector<double>{scaled_reading(view->Ua), scaled_reading(view->Ub),
                             scaled_reading(view->Uc), scaled_reading(view->Ia),
                             scaled_reading(view->Ib), scaled_reading(view->Ic)};
}

}  // namespace

Table history_table(HistoryStore& store, const TimeRange& range, const std::string& show) {
  Table table;
  if (show == "rounds") {
    table.header = {"time", "run", "round", "outcome", "kind", "Ua",
                    "Ub",   "Uc",  "Ia",    "Ib",      "Ic",   "detail"};
    table.numeric = {false, true, true, false, false, true, true, true, true, true, true, false};
    for (const RoundRow& round : store.read_rounds(range)) {
      std::vector<std::string> row = {round.time, std::to_string(round.run_id),
                                      std::to_string(round.round),
                                      round.completed ? "completed" : "failed", round.kind};
      const std::optional<std::vector<double>> values = phase_values(round);
      for (std::size_t i = 0; i < 6; ++i) row.push_back(values ? decimal_text((*values)[i]) : "");
      row.push_back(round.detail);
      table.rows.push_back(std::move(row));
    }
  } else if (show == "alarms") {
    table.header = {"time", "run",      "round",   "change", "level",
                    "id",   "alarm_id", "caption", "detail"};
    table.numeric = {false, true, true, false, true, false, false, false, false};
    for (const AlarmRow& alarm : store.read_alarms(range)) {
      table.rows.push_back({alarm.time, std::to_string(alarm.run_id), std::to_string(alarm.round),
                            alarm.active ? "raised" : "cleared", std::to_string(alarm.level),
                            alarm.signal_id, alarm.alarm_id, alarm.caption, alarm.detail});
    }
  } else if (show == "outages") {
    table.header = {"began", "ended", "run", "rounds_missed", "reason"};
    table.numeric = {false, false, true, true, false};
    for (const OutageRow& outage : store.read_outages(range)) {
      table.rows.push_back({outage.began, outage.ended, std::to_string(outage.run_id),
                            std::to_string(outage.rounds_missed), outage.reason});
    }
  } else {
    throw InputError("--show: \"" + show + "\" is not one of rounds, alarms, outages");
  }
  return table;
}

Json::Value history_json(HistoryStore& store, const TimeRange& range) {
  Json::Value out(Json::objectValue);
  out["file"] = store.path();
  out["schema_version"] = store.found_version();
  Json::Value& rounds = out["rounds"] = Json::Value(Json::arrayValue);
  for (const RoundRow& round : store.read_rounds(range)) {
    Json::Value row(Json::objectValue);
    row["time"] = round.time;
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
  for (const AlarmRow& alarm : store.read_alarms(range)) {
    Json::Value row(Json::objectValue);
    row["time"] = alarm.time;
    row["run"] = static_cast<Json::Int64>(alarm.run_id);
    row["round"] = alarm.round;
    row["active"] = alarm.active;
    row["level"] = alarm.level;
    row["id"] = alarm.signal_id;
    row["alarm_id"] = alarm.alarm_id;
    row["caption"] = alarm.caption;
    row["detail"] = alarm.detail;
    alarms.append(row);
  }
  Json::Value& outages = out["outages"] = Json::Value(Json::arrayValue);
  for (const OutageRow& outage : store.read_outages(range)) {
    Json::Value row(Json::objectValue);
    row["began"] = outage.began;
    row["ended"] = outage.ended;
    row["run"] = static_cast<Json::Int64>(outage.run_id);
    row["rounds_missed"] = outage.rounds_missed;
    row["reason"] = outage.reason;
    outages.append(row);
  }
  return out;
}

}  // namespace bench_host
