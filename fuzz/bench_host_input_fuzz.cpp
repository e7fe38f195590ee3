// The bench host's readers and its event encoder on arbitrary input.
//
// The first byte picks the reader; the rest is its input:
//   0  settings: the JSON object reader;
//   1  host tables: the JSON object reader, then the host-table reader;
//   2  a history file: the bytes as an SQLite file, opened for reading and
//      every row read;
//   3  the event encoder: an event whose member names and string values are
//      pieces of the input cut at NUL bytes (any bytes, invalid UTF-8
//      included) and whose numbers are 8-byte doubles (NaN and infinities
//      included).
//
// Readers either refuse the input with InputError (RuntimeFailure for a
// history that fails while rows are read) in one line naming the file, or
// return what they promise: an object; host tables with finite values and
// non-negative deltas. The encoder always writes one line of valid UTF-8 that
// a strict JSON reader takes back. Anything else is a finding.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "fuzz_support.h"
#include "history/history_store.h"
#include "session/host_tables.h"
#include "session/json_file.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder for the history file, removed at exit. Kept in a static
// buffer: the exit handler runs after static objects are destroyed.
char scratch_folder[64];

const std::string& history_path() {
  static const std::string path = [] {
    const std::string pattern = (fs::temp_directory_path() / "pmx-fuzz-history-XXXXXX").string();
    if (pattern.size() >= sizeof scratch_folder) std::abort();
    std::memcpy(scratch_folder, pattern.c_str(), pattern.size() + 1);
    if (::mkdtemp(scratch_folder) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_folder, ignored);
    });
    return std::string(scratch_folder) + "/history.db";
  }();
  return path;
}

void require_one_line_naming(const std::exception& e, const std::string& name) {
  const std::string message = e.what();
  fuzz::require(message.rfind(name, 0) == 0, "a refusal does not name the file: " + message);
  fuzz::require(message.find('\n') == std::string::npos, "a refusal is not one line");
}

bool valid_utf8(const std::string& text) {
  return bench_host::valid_utf8(text) == text;
}

void encode_event(fuzz::Script& script) {
  Json::Value event(Json::objectValue);
  event["event"] = "fuzz";
  Json::Value list(Json::arrayValue);
  while (!script.done()) {
    const uint8_t kind = script.byte();
    const std::vector<uint8_t> name_bytes = script.bytes_until(0);
    const std::string name(name_bytes.begin(), name_bytes.end());
    if ((kind & 1u) != 0) {
      uint8_t raw[8] = {};
      for (auto& byte : raw) byte = script.byte();
      double number = 0;
      std::memcpy(&number, raw, sizeof number);
      event[name] = number;
      list.append(number);
    } else {
      const std::vector<uint8_t> value = script.bytes_until(0);
      event[name] = std::string(value.begin(), value.end());
      list.append(event[name]);
    }
  }
  event["list"] = list;

  const std::string line = bench_host::EventSink::line(event);
  fuzz::require(line.find('\n') == std::string::npos, "an event line holds a line break");
  fuzz::require(valid_utf8(line), "an event line is not UTF-8");
  // The writer gives an infinity as 1e+9999, a JSON number that JavaScript and
  // Python read back as infinity; jsoncpp's reader refuses numbers beyond a
  // double's range, so those are set aside before the grammar is checked.
  std::string grammar = line;
  for (std::size_t at = 0; (at = grammar.find("1e+9999", at)) != std::string::npos;)
    grammar.replace(at, 7, "1");
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value back;
  std::string errors;
  fuzz::require(reader->parse(grammar.data(), grammar.data() + grammar.size(), &back, &errors),
                "an event line is not JSON: " + errors + line);
  fuzz::require(back.isObject() && back["list"].size() == list.size(),
                "an event line lost members");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  history_path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  const uint8_t reader = script.byte() % 4u;
  if (reader == 3) {
    encode_event(script);
    return 0;
  }
  const std::vector<uint8_t> bytes = script.rest();
  const std::string text(bytes.begin(), bytes.end());

  if (reader == 2) {
    std::ofstream(history_path(), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    try {
      bench_host::HistoryStore store = bench_host::HistoryStore::open_for_reading(history_path());
      store.read_all();
    } catch (const bench_host::InputError& e) {
      require_one_line_naming(e, history_path());
    } catch (const bench_host::RuntimeFailure& e) {
      require_one_line_naming(e, history_path());
    }
    return 0;
  }

  const std::string name = reader == 0 ? "settings.json" : "tables.json";
  try {
    const Json::Value document = bench_host::parse_json_object(text, name);
    fuzz::require(document.isObject(), "a document other than an object was taken");
    fuzz::require(text.find('\0') == std::string::npos, "a document with a NUL byte was taken");
    if (reader == 1) {
      const bench_host::HostTables tables = bench_host::parse_host_tables(document, name);
      for (const auto& [id, value] : tables.alarm_values)
        fuzz::require(std::isfinite(value), "an alarm value that is not finite was taken");
      for (const auto& [id, setting] : tables.ao_report_settings) {
        fuzz::require(
            !setting.abs_enabled || (std::isfinite(setting.abs_delta) && setting.abs_delta >= 0),
            "a bad absolute delta was taken");
        fuzz::require(!setting.percent_enabled ||
                          (std::isfinite(setting.percent_delta) && setting.percent_delta >= 0),
                      "a bad percent delta was taken");
        fuzz::require(!setting.period_enabled ||
                          (std::isfinite(setting.period_minutes) && setting.period_minutes >= 0),
                      "a bad period was taken");
      }
    }
  } catch (const bench_host::InputError& e) {
    require_one_line_naming(e, name);
  }
  return 0;
}
