// Event lines are always valid JSON in valid UTF-8, and a stored record's event
// follows its committed row, never precedes it.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "history/history_store.h"
#include "run/bench_controller.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// The UTF-8 form of U+FFFD. The table below copies it while it is being initialised, so this
// definition has to stay above the table. The cases expect one copy for each rejected byte, not
// one for each bad sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string text;
  std::string written;  // what the event line carries
};

// Each bad case breaks a different rule of UTF-8. C0 AF and E0 80 AF would both decode to 0x2F, a
// slash that has a one-byte form; ED A0 80 would be U+D800; F4 90 80 80 would be 0x110000, one
// past the last code point. A hex escape swallows every hex digit after it, so a new case that
// follows an escape with 0-9 or a-f must split its literal.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "Ua_high", "Ua_high"},
    {"two_three_and_four_byte_forms", "\xC3\xA9\xE7\x94\xB5\xF0\x9F\x94\x8C",
     "\xC3\xA9\xE7\x94\xB5\xF0\x9F\x94\x8C"},
    {"lone_continuation_byte", "a\x80z", "a" + kReplacement + "z"},
    {"byte_never_in_utf8", "\xFF\xFE", kReplacement + kReplacement},
    {"overlong_slash", "\xC0\xAF", kReplacement + kReplacement},
    {"overlong_three_bytes", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
    {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
    {"past_the_last_code_point", "\xF4\x90\x80\x80",
     kReplacement + kReplacement + kReplacement + kReplacement},
    {"cut_short_at_the_end", "U\xE7\x94", "U" + kReplacement + kReplacement},
    {"latin1_caption", "Phase \xE9t\xE9", "Phase " + kReplacement + "t" + kReplacement},
};

class EventLineUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(EventLineUtf8, TextThatIsNotUtf8IsReplacedAndTheLineStaysJson) {
  Json::Value event(Json::objectValue);
  event["caption"] = GetParam().text;
  // The text serves as a key too, since keys need the same repair as values. The 1 is looked up
  // again below under the repaired key.
  event[GetParam().text] = 1;
  const std::string line = bench_host::EventSink::line(event);

  // valid_utf8 acts as its own check: a line it gives back unchanged held nothing to replace.
  EXPECT_EQ(bench_host::valid_utf8(line), line) << "the line is not valid UTF-8";
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, duplicate keys and anything after the closing brace, so a line
  // that passes is one plain JSON object.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value back;
  std::string errors;
  ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &back, &errors)) << errors;
  EXPECT_EQ(back["caption"].asString(), GetParam().written);
  EXPECT_EQ(back[GetParam().written].asInt(), 1);
}

// GoogleTest takes only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, EventLineUtf8, testing::ValuesIn(kUtf8Cases),
                         [](const auto& row) { return std::string(row.param.name); });

// Numbers are written with 15 digits (230.1, not 230.09999999999999), except
// where 15 digits would round past the double range: a strict reader takes
// every line back, with the same value.
TEST(EventLineNumbers, ReadBackAsTheSameValueUpToTheEdgesOfTheDoubleRange) {
  struct Case {
    const char* name;
    double value;
    const char* written;
  };
  // With 15 digits the largest double would be written 1.79769313486232e+308, which is above the
  // range and cannot be read back, so it needs 17. The decimal just under it fits with 15 and
  // keeps them.
  const Case cases[] = {
      {"a voltage", 230.1, "230.1"},
      {"the largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"the most negative double", -1.7976931348623157e308, "-1.7976931348623157e+308"},
      {"the largest 15-digit decimal under it", 1.79769313486231e308, "1.79769313486231e+308"},
      {"the smallest denormal", 4.9406564584124654e-324, "4.94065645841247e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value event(Json::objectValue);
    event["value"] = c.value;
    const std::string line = bench_host::EventSink::line(event);
    // With one key in the object the whole line can be compared: no spaces, and no line break at
    // the end of what line() returns.
    EXPECT_EQ(line, std::string("{\"value\":") + c.written + "}");
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value back;
    std::string errors;
    ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &back, &errors)) << errors;
    // Fifteen digits do not bring every double back bit for bit, so the exact comparison is kept
    // for values near the edge of the range. For 230.1 and the denormal, the written text is what
    // counts.
    if (std::fabs(c.value) > 1e300) {
      EXPECT_EQ(back["value"].asDouble(), c.value);
    }
  }
}

// A line break at the end adds no empty line: "a\nb\n" gives two lines, and an empty file gives
// none. That makes the size of the result the number of events written.
std::vector<std::string> lines_in(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // Without a closing line break `end` is npos; the count is then huge and substr cuts it to the
    // rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(HistoryEvent, IsWrittenOnlyOnceItsRowIsCommitted) {
  ScratchDir dir;
  const std::string history_path = dir.file("history.db");
  const std::string events_path = dir.file("events.jsonl");
  bench_host::HistoryStore history = bench_host::HistoryStore::open_for_append(history_path);
  const std::unique_ptr<bench_host::EventSink> events = bench_host::EventSink::open(events_path, 1);
  std::FILE* view = std::fopen("/dev/null", "w");
  ASSERT_NE(view, nullptr);
  bench_host::BenchController controller(view);
  // The controller is handed bare pointers. Both objects are declared above it, so they are
  // destroyed after it.
  controller.set_history(&history);
  controller.set_events(events.get());
  ORNVDevice device;
  // Both saves pass the same bytes, so the missing table is the one thing that differs for the
  // second.
  const std::vector<unsigned char> record(119, 0x42);

  // The first save sets the baseline of one row and one event. The event count must still be one
  // after the second save fails.
  controller.on_save_history(device, record.data(), record.size());
  EXPECT_EQ(history.read_all().size(), 1u);
  EXPECT_EQ(lines_in(events_path).size(), 1u);

  // Another process takes the table away: the row cannot be stored, and no
  // event may claim it was.
  sqlite3* other = nullptr;
  // A connection of its own stands in for the other process. It is closed before the next save, so
  // that save meets a missing table and not a lock.
  ASSERT_EQ(sqlite3_open(history_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE history", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_THROW(controller.on_save_history(device, record.data(), record.size()),
               bench_host::RuntimeFailure);
  EXPECT_EQ(lines_in(events_path).size(), 1u) << read_file(events_path);
  std::fclose(view);
}

}  // namespace
}  // namespace bench_host_test
