// The site file: what it gives each meter, and the refusals that name the
// file and the key or the meter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "input_file.h"
#include "run/simulator.h"
#include "shared/bench_error.h"
#include "site/site_file.h"
#include "site/wire_floor.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::InputError;
using bench_host::MeterLine;
using bench_host::Site;

TEST(SiteFile, PathsStartAtTheSiteFilesFolderAndDefaultsFillTheRest) {
  ScratchDir dir;
  // The file sits in a subfolder, so a path resolved against the scratch folder or the current one
  // would not match what is expected below.
  const std::string path = dir.write("sites/line1.json", R"({
    "port": "/dev/ttyUSB0",
    "meters": [
      {"name": "feeder-1", "settings": "settings/a.json", "data_id": 11,
       "host_tables": "/etc/tables.json", "workdir": "work/a",
       "simulate": "scenarios/phase_c_loss.json"},
      {"name": "feeder-2", "settings": "b.json", "data_id": 12, "simulate": {"dead": true}}
    ]
  })");
  const Site site = bench_host::read_site_file(path);

  EXPECT_EQ(site.path, path);
  EXPECT_EQ(site.port, "/dev/ttyUSB0");
  // With no interval in the file the field stays unset, which differs from the 0 that the next
  // test gives it.
  EXPECT_FALSE(site.interval_seconds);
  EXPECT_EQ(site.offline_after, 3);
  EXPECT_EQ(site.backoff_first_seconds, 5.0);
  EXPECT_EQ(site.backoff_max_seconds, 300.0);
  EXPECT_EQ(site.turnaround_ms, 10);
  ASSERT_EQ(site.meters.size(), 2u);
  // The folder keeps its closing slash. Relative paths are appended to it, and a meter without a
  // workdir gets exactly this text.
  const std::string folder = dir.path() + "/sites/";
  EXPECT_EQ(site.meters[0].name, "feeder-1");
  EXPECT_EQ(site.meters[0].settings_path, folder + "settings/a.json");
  // An absolute path is taken as it stands, without the folder in front.
  EXPECT_EQ(site.meters[0].host_tables_path, "/etc/tables.json");
  EXPECT_EQ(site.meters[0].data_id, 11u);
  EXPECT_EQ(site.meters[0].workdir, folder + "work/a");
  // A plain string under "simulate" is a scenario path, and it starts at the site file's folder
  // like the others.
  EXPECT_EQ(site.meters[0].simulate, folder + "scenarios/phase_c_loss.json");
  EXPECT_FALSE(site.meters[0].dead);
  EXPECT_EQ(site.meters[1].host_tables_path, "");
  EXPECT_EQ(site.meters[1].workdir, folder);
  // A dead meter has no scenario, so the path stays empty and the flag alone marks it.
  EXPECT_EQ(site.meters[1].simulate, "");
  EXPECT_TRUE(site.meters[1].dead);
}

TEST(SiteFile, SiteKeysAreRead) {
  // parse_site takes the text itself, and the second argument gives the name and folder of the
  // file. The values sit on the edges of what is accepted: interval and turnaround 0, backoff_max
  // equal to backoff_first, and the largest 32-bit data_id.
  const Site site = bench_host::parse_site(R"({
    "interval": 0, "offline_after": 5, "backoff_first": 0.5, "backoff_max": 0.5,
    "turnaround_ms": 0, "description": "bench",
    "meters": [{"name": "m", "settings": "s.json", "data_id": 4294967295,
                "simulate": {"scenario": "x.json", "dead": false}}]
  })",
                                           "site.json");
  EXPECT_EQ(site.interval_seconds, 0.0);
  EXPECT_EQ(site.offline_after, 5);
  EXPECT_EQ(site.backoff_first_seconds, 0.5);
  EXPECT_EQ(site.backoff_max_seconds, 0.5);
  EXPECT_EQ(site.turnaround_ms, 0);
  EXPECT_EQ(site.meters[0].data_id, 4294967295u);
  // A file in the current folder: paths stay as written.
  EXPECT_EQ(site.meters[0].settings_path, "s.json");
  // The object form with a scenario and "dead": false means the same as the plain string form.
  EXPECT_EQ(site.meters[0].simulate, "x.json");
}

struct BadSite {
  const char* name;
  const char* json;
  const char* message;  // after "<file>: ", or after "<file>" for a place in it (":1:13: ...")
};

class SiteFileRefuses : public testing::TestWithParam<BadSite> {};

TEST_P(SiteFileRefuses, NamingTheFileAndTheKeyOrMeter) {
  ScratchDir dir;
  const std::string path = dir.write("site.json", GetParam().json);
  // InputError is the one type caught here. A refusal thrown as an unrelated type leaves the test
  // body and fails the case.
  try {
    bench_host::read_site_file(path);
    FAIL() << "accepted " << GetParam().json;
  } catch (const InputError& e) {
    const std::string message = GetParam().message;
    // The full text is compared, so a change of wording needs a change in the table. A place in
    // the file follows the path directly, as in "site.json:1:13: ...", while other messages are
    // set off by ": ".
    EXPECT_EQ(std::string(e.what()), path + (message[0] == ':' ? "" : ": ") + message);
  }
}

// `extra` is joined to its neighbours as a string literal, so it must be a literal and start with
// a comma when not empty. METER(R"(, "slave": 3)") gives the meter m1 with "slave": 3 as its last
// key; METER("") gives a meter that is valid as it is.
#define METER(extra) R"({"name": "m1", "settings": "s.json", "data_id": 1)" extra "}"

// A meter is named by its index until its name has been read, and by its name from then on. The
// rows without a usable name lack a data_id as well, yet expect the complaint about the name, so
// the name must be checked first. Elsewhere a row should hold one mistake, or the order of the
// checks picks the message. Places count from 1: in duplicate_key, column 64 is the opening quote
// of the second "data_id". A suggestion comes only with a key close to a known one: "intervall"
// gets one and "slave" does not.
const BadSite kBadSites[] = {
    {"malformed", R"({"meters": [})", ":1:13: Syntax error: value, object or array expected."},
    {"not_an_object", "[]", "the document must be a JSON object"},
    {"unknown_top_key", R"({"intervall": 5, "meters": [)" METER("") "]}",
     "\"intervall\": unknown key (did you mean \"interval\"?)"},
    {"no_meters", R"({"port": "/dev/ttyS0"})", "meters: missing: a site needs at least one meter"},
    {"empty_meter_list", R"({"meters": []})", "meters: is empty: a site needs at least one meter"},
    {"meters_not_array", R"({"meters": {}})", "meters: must be an array of meters"},
    {"meter_not_object", R"({"meters": [3]})", "meters[0]: must be an object"},
    {"meter_without_name", R"({"meters": [{"settings": "s.json"}]})", "meters[0]: has no \"name\""},
    {"empty_name", R"({"meters": [{"name": ""}]})", "meters[0].name: must not be empty"},
    {"name_with_line_break", R"({"meters": [{"name": "a\nb"}]})",
     "meters[0].name: must not hold control characters"},
    {"unknown_meter_key", R"({"meters": [)" METER(R"(, "slave": 3)") "]}",
     "meter \"m1\": \"slave\": unknown key"},
    {"misspelt_meter_key", R"({"meters": [)" METER(R"(, "host_table": "t.json")") "]}",
     "meter \"m1\": \"host_table\": unknown key (did you mean \"host_tables\"?)"},
    {"no_settings", R"({"meters": [{"name": "m1", "data_id": 1}]})",
     "meter \"m1\": has no \"settings\""},
    {"settings_not_string", R"({"meters": [{"name": "m1", "settings": 7, "data_id": 1}]})",
     "meter \"m1\": settings: must be a string"},
    {"no_data_id", R"({"meters": [{"name": "m1", "settings": "s.json"}]})",
     "meter \"m1\": has no \"data_id\""},
    {"data_id_fraction", R"({"meters": [{"name": "m1", "settings": "s.json", "data_id": 1.5}]})",
     "meter \"m1\": data_id: must be a whole number"},
    {"data_id_negative", R"({"meters": [{"name": "m1", "settings": "s.json", "data_id": -1}]})",
     "meter \"m1\": data_id: must be 0 to 4294967295, got -1"},
    {"data_id_too_big",
     R"({"meters": [{"name": "m1", "settings": "s.json", "data_id": 4294967296}]})",
     "meter \"m1\": data_id: must be 0 to 4294967295, got 4294967296"},
    {"duplicate_key", R"({"meters": [)" METER(R"(, "data_id": 2)") "]}",
     ":1:64: Duplicate key: 'data_id'"},
    {"same_name_twice",
     R"({"meters": [{"name": "m1", "settings": "a.json", "data_id": 1},
                    {"name": "m1", "settings": "b.json", "data_id": 2}]})",
     "meter \"m1\": name used by two meters"},
    {"same_data_id_twice",
     R"({"meters": [{"name": "m1", "settings": "a.json", "data_id": 7},
                    {"name": "m2", "settings": "b.json", "data_id": 7}]})",
     "meters \"m1\" and \"m2\" share data_id 7"},
    {"simulate_wrong_kind", R"({"meters": [)" METER(R"(, "simulate": true)") "]}",
     "meter \"m1\": simulate: must be a scenario path or an object"},
    {"simulate_unknown_key", R"({"meters": [)" METER(R"(, "simulate": {"daed": true})") "]}",
     "meter \"m1\": simulate.\"daed\": unknown key (did you mean \"dead\"?)"},
    {"dead_not_bool", R"({"meters": [)" METER(R"(, "simulate": {"dead": 1})") "]}",
     "meter \"m1\": simulate.dead: must be true or false"},
    {"dead_with_scenario",
     R"({"meters": [)" METER(R"(, "simulate": {"dead": true, "scenario": "x.json"})") "]}",
     "meter \"m1\": simulate: a dead meter plays no scenario"},
    {"port_empty", R"({"port": "", "meters": [)" METER("") "]}", "port: must not be empty"},
    {"interval_text", R"({"interval": "5", "meters": [)" METER("") "]}",
     "interval: must be a number"},
    {"interval_negative", R"({"interval": -1, "meters": [)" METER("") "]}",
     "interval: must be 0 to 86400, got -1"},
    {"offline_after_zero", R"({"offline_after": 0, "meters": [)" METER("") "]}",
     "offline_after: must be 1 to 1000, got 0"},
    {"offline_after_fraction", R"({"offline_after": 2.5, "meters": [)" METER("") "]}",
     "offline_after: must be a whole number"},
    {"backoff_first_zero", R"({"backoff_first": 0, "meters": [)" METER("") "]}",
     "backoff_first: must be 0.001 to 86400, got 0"},
    {"backoff_max_below_first",
     R"({"backoff_first": 10, "backoff_max": 5, "meters": [)" METER("") "]}",
     "backoff_max: must be at least backoff_first (10), got 5"},
    {"turnaround_bool", R"({"turnaround_ms": true, "meters": [)" METER("") "]}",
     "turnaround_ms: must be a whole number"},
};

INSTANTIATE_TEST_SUITE_P(BadFiles, SiteFileRefuses, testing::ValuesIn(kBadSites),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SiteFile, AFileThatIsNotRegularIsRefusedBeforeReading) {
  ScratchDir dir;
  const std::string fifo = dir.file("site.json");
  // Opening a FIFO to read blocks until a writer comes, and none does here. The kind of file must
  // be checked before the read, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a folder and a missing file must all end in the same type of refusal.
  for (const std::string& path : {fifo, dir.path(), dir.file("missing.json")}) {
    try {
      bench_host::read_site_file(path);
      FAIL() << "accepted " << path;
    } catch (const tool_input::FileRefused& e) {
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the path.
      EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
    }
  }
}

struct LineCase {
  const char* name;
  MeterLine second;
  const char* message;  // after "<file>: "; empty: accepted
};

class SiteLines : public testing::TestWithParam<LineCase> {};

TEST_P(SiteLines, AgreeOnSpeedAndFramingWithAnAddressEach) {
  Site site;
  site.path = "site.json";
  // These two agree in speed and framing and hold addresses 1 and 9. The case's meter can thus
  // clash with either of them, while the pair alone gives no reason to refuse.
  const MeterLine first{"feeder-1", 1, 9600, ParityNone, 1};
  const MeterLine third{"feeder-9", 9, 9600, ParityNone, 1};
  const std::string expected = GetParam().message;
  try {
    // The case's meter goes last, behind feeder-9. A clash with address 9 is with its neighbour,
    // and a clash with address 1 is with a meter further back.
    bench_host::check_site_lines(site, {first, third, GetParam().second});
    // Reached only when the lines were accepted; a case that expects a refusal then fails, because
    // its message is not empty.
    EXPECT_EQ(expected, "");
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "site.json: " + expected);
  }
}

// Each refused row changes one field of the agreeing row, so the message can only come from that
// field. A difference in speed or framing is reported against the first meter, and a shared
// address against the meter that holds it.
const LineCase kLineCases[] = {
    {"agreeing", {"feeder-2", 2, 9600, ParityNone, 1}, ""},
    {"baud",
     {"feeder-2", 2, 19200, ParityNone, 1},
     "meters \"feeder-1\" and \"feeder-2\" differ in modbusSetting.baud_rate (9600 and 19200); "
     "meters on one line must agree"},
    {"parity",
     {"feeder-2", 2, 9600, ParityEven, 1},
     "meters \"feeder-1\" and \"feeder-2\" differ in modbusSetting.parity (none and even); "
     "meters on one line must agree"},
    {"stop_bits",
     {"feeder-2", 2, 9600, ParityNone, 2},
     "meters \"feeder-1\" and \"feeder-2\" differ in modbusSetting.stop_bits (1 and 2); "
     "meters on one line must agree"},
    {"slave_address",
     {"feeder-2", 9, 9600, ParityNone, 1},
     "meters \"feeder-9\" and \"feeder-2\" share modbusSetting.slave_address 9"},
    // Not next to each other: every earlier meter counts, not only the one before.
    {"slave_address_of_the_first",
     {"feeder-2", 1, 9600, ParityNone, 1},
     "meters \"feeder-1\" and \"feeder-2\" share modbusSetting.slave_address 1"},
};

INSTANTIATE_TEST_SUITE_P(Lines, SiteLines, testing::ValuesIn(kLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SiteFile, OneSimulatorServesEveryMeterAtItsAddress) {
  // Relative paths start at "sites/", the folder of the name given as second argument, although no
  // such file is opened here.
  const Site site = bench_host::parse_site(R"({"meters": [
    {"name": "a", "settings": "a.json", "data_id": 1},
    {"name": "b", "settings": "b.json", "data_id": 2, "simulate": "scenarios/x:y.json"},
    {"name": "c", "settings": "c.json", "data_id": 3, "simulate": {"dead": true}}]})",
                                           "sites/line.json");
  // One entry for each meter, in the order of the site file. The speed and framing are the same in
  // all three, as one line requires.
  const std::vector<MeterLine> lines = {{"a", 4, 19200, ParityEven, 1},
                                        {"b", 5, 19200, ParityEven, 1},
                                        {"c", 6, 19200, ParityEven, 1}};
  // Speed and framing appear once for the whole line, then each meter has its own option. A meter
  // without a scenario passes its address alone, and a dead one goes under --dead. The address
  // ends at the first colon, so the colon inside x:y.json remains part of the path.
  EXPECT_EQ(bench_host::site_simulator_arguments(site, lines, true),
            (std::vector<std::string>{"--pty", "--pace", "--baud", "19200", "--parity", "even",
                                      "--stop-bits", "1", "--meter", "4", "--meter",
                                      "5:sites/scenarios/x:y.json", "--dead", "6"}));
}

// `wire_seconds` covers the characters and the silences; `seconds` adds the turnaround, once for
// each transaction.
struct FloorCase {
  const char* name;
  std::size_t meters;
  MeterLine line;
  int turnaround_ms;
  double wire_seconds;  // worked out by hand
  double seconds;
};

class CycleFloor : public testing::TestWithParam<FloorCase> {};

TEST_P(CycleFloor, CountsEveryCharacterAndSilenceOfTheFiveReads) {
  const FloorCase& c = GetParam();
  const bench_host::CycleFloor floor = bench_host::cycle_floor(c.meters, c.line, c.turnaround_ms);
  // Per meter: 5 requests of 8 characters; replies of 13, 93, 9, 9 and 9.
  EXPECT_EQ(floor.transactions, static_cast<int>(5 * c.meters));
  // The requests make 5 * 8 = 40 characters and the replies 13 + 93 + 9 + 9 + 9 = 133, together
  // 173 for each meter.
  EXPECT_EQ(floor.characters, static_cast<long>(173 * c.meters));
  // Each request and each reply is a frame with a silence of its own, so five reads make ten
  // frames.
  EXPECT_EQ(floor.frames, static_cast<int>(10 * c.meters));
  // The expected values are computed in another order than the code may use, so they are compared
  // within a nanosecond and not bit for bit.
  EXPECT_NEAR(floor.wire_seconds, c.wire_seconds, 1e-9);
  EXPECT_NEAR(floor.seconds(), c.seconds, 1e-9);
}

// Ten silences of 3.5 characters are 35 characters, and 173 + 35 = 208. 8N1 has 10 bits a
// character; 8E2 has 12, from a start bit, 8 data bits, parity and two stop bits. Turnaround adds
// 5 * 10 ms = 0.05 s for one meter and 80 * 10 ms = 0.8 s for sixteen. At 115200 baud the ten
// silences take 10 * 1.75 ms = 0.0175 s a meter.
const FloorCase kFloorCases[] = {
    // 10 bits a character: 173 / 960 s, and 10 silences of 3.5 characters.
    {"one_meter_9600_8N1",
     1,
     {"m", 1, 9600, ParityNone, 1},
     10,
     173 / 960.0 + 35 / 960.0,
     208 / 960.0 + 0.05},
    // 12 bits a character.
    {"four_meters_9600_8E2",
     4,
     {"m", 1, 9600, ParityEven, 2},
     0,
     4 * 208 * 12 / 9600.0,
     4 * 208 * 12 / 9600.0},
    // Above 19200 baud a silence is 1.75 ms whatever the speed.
    {"sixteen_meters_115200_8N1",
     16,
     {"m", 1, 115200, ParityNone, 1},
     10,
     16 * (1730 / 115200.0 + 0.0175),
     16 * (1730 / 115200.0 + 0.0175) + 0.8},
};

INSTANTIATE_TEST_SUITE_P(Lines, CycleFloor, testing::ValuesIn(kFloorCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bench_host_test
