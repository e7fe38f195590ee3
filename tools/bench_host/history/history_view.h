// A stored history decoded for people and tools: the rows of pmx-host history.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "history/history_store.h"

namespace bench_host {

struct Table {
  std::vector<std::string> header;
  std::vector<bool> numeric;  // per column: right-aligned in a text table
  std::vector<std::vector<std::string>> rows;
};

// What a table shows: "rounds" (time, run, round, outcome, kind, the six phase
// values, detail), "alarms" (the transitions) or "outages".
// Throws InputError for another word.
Table history_table(HistoryStore& store, const TimeRange& range, const std::string& show);

// Everything in the range as one JSON object: "file", "schema_version",
// "rounds", "alarms", "outages", each an array of objects whose members are
// the columns of the tables above.
Json::Value history_json(HistoryStore& store, const TimeRange& range);

}  // namespace bench_host
