// The host tables file: what each member gives the device, and the errors that
// name the file and the key.
#include <gtest/gtest.h>

#include "session/host_tables.h"
#include "session/json_file.h"
#include "shared/bench_error.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

using bench_host::HostTables;
using bench_host::InputError;

TEST(HostTables, EachCriterionGivenIsEnabledWithItsValueAndTheRestStayOff) {
  ScratchDir dir;
  // The first report setting gives two of the three criteria and the second gives one, so each
  // enabled flag is seen both on and off. Numbers such as 250.5 and 1.5 are exact in binary, which
  // is why the float comparisons below can ask for equality.
  const std::string path = dir.write("tables.json", R"({
    "alarm_levels": {"121230010010": 1, "121230020010": -2},
    "alarm_values": {"100200301001": 250.5},
    "ao_report_settings": {
      "321610401001": {"abs_delta": 2, "period_minutes": 15},
      "100600301": {"percent_delta": 1.5}
    }
  })");
  const HostTables tables = bench_host::load_host_tables(path);

  EXPECT_EQ(tables.alarm_levels,
            (std::map<std::string, int>{{"121230010010", 1}, {"121230020010", -2}}));
  EXPECT_EQ(tables.alarm_values, (std::map<std::string, float>{{"100200301001", 250.5f}}));
  ASSERT_EQ(tables.ao_report_settings.size(), 2u);

  const ORNVDevice::BAOSetting& abs = tables.ao_report_settings.at("321610401001");
  EXPECT_TRUE(abs.abs_enabled);
  EXPECT_EQ(abs.abs_delta, 2.0f);
  EXPECT_FALSE(abs.percent_enabled);
  EXPECT_TRUE(abs.period_enabled);
  EXPECT_EQ(abs.period_minutes, 15.0f);
  // The last report time and value are running state and not part of the file; they must start
  // from zero for each setting loaded.
  EXPECT_EQ(abs.last_report_time, 0u);
  EXPECT_EQ(abs.last_value, 0.0f);

  const ORNVDevice::BAOSetting& percent = tables.ao_report_settings.at("100600301");
  EXPECT_FALSE(percent.abs_enabled);
  EXPECT_TRUE(percent.percent_enabled);
  EXPECT_EQ(percent.percent_delta, 1.5f);
  EXPECT_FALSE(percent.period_enabled);
  EXPECT_EQ(percent.last_report_time, 0u);
  EXPECT_EQ(percent.last_value, 0.0f);
}

// No member is required: a file may leave out any table, and that table is then empty.
TEST(HostTables, AnEmptyObjectGivesEmptyTables) {
  ScratchDir dir;
  const HostTables tables = bench_host::load_host_tables(dir.write("tables.json", "{}"));
  EXPECT_TRUE(tables.alarm_levels.empty());
  EXPECT_TRUE(tables.alarm_values.empty());
  EXPECT_TRUE(tables.ao_report_settings.empty());
}

// One document that must be refused, with the wording that follows the path. The whole message is
// compared, so rewording an error means changing its row here.
struct BadTables {
  const char* name;
  const char* json;
  const char* message;  // after "<file>: "
};

class HostTablesRefuse : public testing::TestWithParam<BadTables> {};

TEST_P(HostTablesRefuse, NamingTheFileAndTheKey) {
  ScratchDir dir;
  const std::string path = dir.write("tables.json", GetParam().json);
  try {
    bench_host::load_host_tables(path);
    // FAIL returns from the test without throwing, so the handler below does not see it. An
    // exception of a type other than InputError passes the handler by and fails the test too.
    FAIL() << "accepted " << GetParam().json;
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": " + GetParam().message);
  }
}

// Values are not converted to fit: "1", 1.5 and true are all refused as levels. 2147483648 is one
// more than the largest 32-bit integer, and 1e39 exceeds the largest float. In a quoted key the
// line break becomes \n and the control character \x01, while the byte 0xFF stays as it is. The
// key of 70 digits is cut to 60 and three dots.
const BadTables kBadTables[] = {
    {"unknown_top_level_key", R"({"alarm_level": {}})",
     "\"alarm_level\": unknown key (expected alarm_levels, alarm_values, ao_report_settings)"},
    {"table_not_an_object", R"({"alarm_levels": [1, 2]})", "alarm_levels: must be an object"},
    {"level_as_text", R"({"alarm_levels": {"121230010010": "1"}})",
     "alarm_levels.\"121230010010\": must be a whole number"},
    {"level_with_fraction", R"({"alarm_levels": {"121230010010": 1.5}})",
     "alarm_levels.\"121230010010\": must be a whole number"},
    {"level_as_boolean", R"({"alarm_levels": {"121230010010": true}})",
     "alarm_levels.\"121230010010\": must be a whole number"},
    {"level_beyond_32_bits", R"({"alarm_levels": {"121230010010": 2147483648}})",
     "alarm_levels.\"121230010010\": is outside the range of a 32-bit level"},
    {"value_as_text", R"({"alarm_values": {"1": "250"}})", "alarm_values.\"1\": must be a number"},
    {"value_beyond_float", R"({"alarm_values": {"1": 1e39}})",
     "alarm_values.\"1\": is outside the range of a 32-bit float"},
    {"report_setting_not_an_object", R"({"ao_report_settings": {"1": 2}})",
     "ao_report_settings.\"1\": must be an object"},
    {"unknown_criterion", R"({"ao_report_settings": {"1": {"abs": 2}}})",
     "ao_report_settings.\"1\".\"abs\": unknown key (expected abs_delta, percent_delta, "
     "period_minutes)"},
    {"negative_delta", R"({"ao_report_settings": {"1": {"percent_delta": -1}}})",
     "ao_report_settings.\"1\".\"percent_delta\": must not be negative"},
    {"period_as_null", R"({"ao_report_settings": {"1": {"period_minutes": null}}})",
     "ao_report_settings.\"1\".\"period_minutes\": must be a number"},
    {"document_not_an_object", "[]", "the document must be a JSON object"},
    // Keys are quoted escaped and shortened: a refusal stays one line.
    {"key_with_control_characters", "{\"ao_report_settings\": {\"1\": {\"p\xff\n\\u0001t\": 1}}}",
     "ao_report_settings.\"1\".\"p\xff\\n\\x01t\": unknown key (expected abs_delta, "
     "percent_delta, period_minutes)"},
    {"long_key",
     "{\"alarm_values\": "
     "{\"1234567890123456789012345678901234567890123456789012345678901234567890\": \"1\"}}",
     "alarm_values.\"123456789012345678901234567890123456789012345678901234567890...\": must be a "
     "number"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostTablesRefuse, testing::ValuesIn(kBadTables),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HostTables, TextThatIsNotJsonIsReportedWithItsLineAndColumn) {
  ScratchDir dir;
  const std::string path = dir.write("tables.json", "{\n  \"alarm_levels\": {\n    \"1\" 2\n}\n");
  try {
    bench_host::load_host_tables(path);
    FAIL() << "accepted text that is not JSON";
  } catch (const InputError& e) {
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix. The parser's own wording behind the position is left open.
    EXPECT_EQ(std::string(e.what()).rfind(path + ":3:9: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace bench_host_test
