// A controller of one meter on a site names it in its round lines and events;
// a controller of a lone meter writes them as it always has.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "run/bench_controller.h"
#include "shared/event_sink.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// The round line is compared with everything behind the time stamp, so it starts with the space
// that follows the stamp.
struct NamedCase {
  const char* name;
  const char* meter;       // empty: not set
  const char* round_line;  // after the time stamp
};

class ControllerMeterName : public testing::TestWithParam<NamedCase> {};

TEST_P(ControllerMeterName, ShowsInRoundLinesAndEvents) {
  ScratchDir dir;
  const std::string events_path = dir.file("events.jsonl");
  const std::unique_ptr<bench_host::EventSink> events = bench_host::EventSink::open(events_path, 1);
  char* view_text = nullptr;
  std::size_t view_size = 0;
  // The stream writes into memory that it allocates and enlarges itself. The pointer and the size
  // are dependable only after a flush or a close, and the buffer is the caller's to free.
  std::FILE* view = open_memstream(&view_text, &view_size);
  ASSERT_NE(view, nullptr);
  {
    // The inner block ends the controller's life before the stream it was given is closed. The
    // event sink is declared further out and so outlives it as well.
    bench_host::BenchController controller(view);
    controller.set_events(events.get());
    // A lone meter leaves the name unset instead of setting an empty one.
    if (*GetParam().meter) controller.set_meter_name(GetParam().meter);
    ORNVDevice device;
    controller.begin_round(2);
    // Round 2 gets one link error and then fails with the same text. Its line therefore carries
    // the text twice but counts a single timeout.
    controller.on_link_error(device, LinkFault::timeout, "no reply within 200 ms");
    controller.fail_round("timeout", "no reply within 200 ms");
    controller.end_round();
    controller.begin_round(3);
    // The interruption closes round 3 in place of end_round and writes a line of its own.
    controller.interrupt_round();
  }
  // Closing brings view_text and view_size up to date, so it has to come before the string is
  // built from them.
  std::fclose(view);
  const std::string lines(view_text, view_size);
  std::free(view_text);

  // "YYYY-MM-DDTHH:MM:SS.mmm" starts each line.
  const std::size_t stamp = 23;
  // Start of the second line, one past the first line break. The comparison for round 3 runs from
  // there to the end of the text, so a third line would fail it.
  const std::size_t second = lines.find('\n') + 1;
  EXPECT_EQ(lines.substr(stamp, second - stamp), std::string(GetParam().round_line) + "\n");
  EXPECT_EQ(lines.substr(second + stamp), std::string(*GetParam().meter ? " " : "") +
                                              GetParam().meter + " round 3: interrupted\n");

  Json::Value event;
  std::string errors;
  Json::CharReaderBuilder builder;
  // The sink is still open at this point, so the event must already have reached the file. The
  // reader's default settings ignore text after the first value, which means that only the first
  // event is looked at.
  std::istringstream in(read_file(events_path));
  ASSERT_TRUE(Json::parseFromStream(builder, in, &event, &errors)) << errors;
  EXPECT_EQ(event["event"].asString(), "link_error");
  // Without a name the key has to be absent altogether, not present with an empty string.
  EXPECT_EQ(event.isMember("meter"), *GetParam().meter != '\0');
  if (*GetParam().meter) {
    EXPECT_EQ(event["meter"].asString(), GetParam().meter);
  }
}

const NamedCase kNamedCases[] = {
    {"lone_meter", "",
     " round 2: no record | timeout: no reply within 200 ms | timeout: no reply within 200 ms | "
     "link errors: timeout 1"},
    {"site_meter", "feeder-1",
     " feeder-1 round 2: no record | timeout: no reply within 200 ms | timeout: no reply within "
     "200 ms | link errors: timeout 1"},
};

INSTANTIATE_TEST_SUITE_P(Meters, ControllerMeterName, testing::ValuesIn(kNamedCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bench_host_test
