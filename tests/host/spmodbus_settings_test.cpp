// The transport settings under "modbusSetting": what is applied, and that an
// invalid value is named on one line and changes nothing.
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "host/recording_master.h"

namespace {

// The state a case expects on the master afterwards. The rows fill it by position, so swapping two
// int fields still compiles and silently checks the wrong setting.
struct Transport {
  int slave_address;
  int response_timeout_ms;
  int baud_rate;
  EnumParity parity;
  int stop_bits;
};

// Every case starts from this configuration, so "changes nothing" is seen
// against values that are not the defaults.
constexpr char kBase[] =
    R"({"modbusSetting": {"slave_address": 3, "response_timeout_ms": 500, "baud_rate": 4800,
                          "parity": "odd", "stop_bits": 2}})";
// Must mirror kBase by hand: rows that are refused or set nothing expect exactly these values, so
// a change to one needs the same change to the other.
constexpr Transport kBaseTransport{3, 500, 4800, ParityOdd, 2};

// One row of the table: a second settings document applied on top of kBase, and everything that
// must be observable afterwards.
struct SettingCase {
  // Becomes the last part of the googletest test name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  const char* json;
  // The expected return value of InitSetting. A missing, null or empty section counts as accepted,
  // since there is nothing wrong to name.
  bool accepted;
  const char* output;  // what InitSetting writes to standard output
  // The full state, not just the keys the row sets. A key left out keeps its earlier value instead
  // of going back to the default: "007" alone gives {7, 500, 4800, ParityOdd, 2}.
  Transport transport;
};

// Accepted rows come first, then refused ones. Some values are picked to catch a narrowing
// conversion: 4294967297 is 2^32 + 1 and would wrap to the valid address 1 in 32 bits, so it must
// be refused as out of range. Type is judged before range: 7.0 is not a whole decimal number
// although its value fits, while "-5" is one and fails only on 1 to 247. The last row has four
// valid keys beside a bad stop_bits and still expects kBaseTransport, so a partial update fails
// it.
const SettingCase kCases[] = {
    {"no_modbus_setting", R"({"appSetting": {"ct": 1}})", true, "", kBaseTransport},
    {"null_modbus_setting", R"({"modbusSetting": null})", true, "", kBaseTransport},
    {"empty_modbus_setting", R"({"modbusSetting": {}})", true, "", kBaseTransport},
    {"all_as_numbers",
     R"({"modbusSetting": {"slave_address": 7, "response_timeout_ms": 250, "baud_rate": 19200,
                          "parity": "even", "stop_bits": 1}})",
     true,
     "",
     {7, 250, 19200, ParityEven, 1}},
    {"all_as_decimal_texts",
     R"({"modbusSetting": {"slave_address": "247", "response_timeout_ms": "60000",
                          "baud_rate": "115200", "parity": "none", "stop_bits": "1"}})",
     true,
     "",
     {247, 60000, 115200, ParityNone, 1}},
    {"lowest_values",
     R"({"modbusSetting": {"slave_address": 1, "response_timeout_ms": 10,
                                            "baud_rate": 1200}})",
     true,
     "",
     {1, 10, 1200, ParityOdd, 2}},
    {"leading_zeros",
     R"({"modbusSetting": {"slave_address": "007"}})",
     true,
     "",
     {7, 500, 4800, ParityOdd, 2}},
    {"unknown_keys_ignored",
     R"({"modbusSetting": {"retries": "many", "slave_address": 2}})",
     true,
     "",
     {2, 500, 4800, ParityOdd, 2}},

    {"not_an_object", R"({"modbusSetting": 5})", false, "modbusSetting: must be an object, got 5\n",
     kBaseTransport},
    {"an_array", R"({"modbusSetting": [1, 2]})", false,
     "modbusSetting: must be an object, got [1,2]\n", kBaseTransport},
    {"slave_too_high", R"({"modbusSetting": {"slave_address": 300}})", false,
     "modbusSetting: \"slave_address\" must be 1 to 247, got 300\n", kBaseTransport},
    {"slave_zero", R"({"modbusSetting": {"slave_address": 0}})", false,
     "modbusSetting: \"slave_address\" must be 1 to 247, got 0\n", kBaseTransport},
    {"slave_negative_text", R"({"modbusSetting": {"slave_address": "-5"}})", false,
     "modbusSetting: \"slave_address\" must be 1 to 247, got \"-5\"\n", kBaseTransport},
    {"slave_real", R"({"modbusSetting": {"slave_address": 7.5}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got 7.5\n", kBaseTransport},
    {"slave_whole_real", R"({"modbusSetting": {"slave_address": 7.0}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got 7.0\n", kBaseTransport},
    {"slave_boolean", R"({"modbusSetting": {"slave_address": true}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got true\n", kBaseTransport},
    {"slave_text_with_letters", R"({"modbusSetting": {"slave_address": "7a"}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got \"7a\"\n",
     kBaseTransport},
    {"slave_text_with_space", R"({"modbusSetting": {"slave_address": " 7"}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got \" 7\"\n",
     kBaseTransport},
    {"slave_empty_text", R"({"modbusSetting": {"slave_address": ""}})", false,
     "modbusSetting: \"slave_address\" must be a whole decimal number, got \"\"\n", kBaseTransport},
    {"slave_huge_text", R"({"modbusSetting": {"slave_address": "4294967297"}})", false,
     "modbusSetting: \"slave_address\" must be 1 to 247, got \"4294967297\"\n", kBaseTransport},
    {"timeout_too_short", R"({"modbusSetting": {"response_timeout_ms": 9}})", false,
     "modbusSetting: \"response_timeout_ms\" must be 10 to 60000, got 9\n", kBaseTransport},
    {"timeout_too_long", R"({"modbusSetting": {"response_timeout_ms": "60001"}})", false,
     "modbusSetting: \"response_timeout_ms\" must be 10 to 60000, got \"60001\"\n", kBaseTransport},
    {"baud_not_standard", R"({"modbusSetting": {"baud_rate": 9601}})", false,
     "modbusSetting: \"baud_rate\" must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
     "115200, got 9601\n",
     kBaseTransport},
    {"baud_huge", R"({"modbusSetting": {"baud_rate": 18446744073709551615}})", false,
     "modbusSetting: \"baud_rate\" must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
     "115200, got 18446744073709551615\n",
     kBaseTransport},
    {"parity_unknown_word", R"({"modbusSetting": {"parity": "mark"}})", false,
     "modbusSetting: \"parity\" must be \"none\", \"even\" or \"odd\", got \"mark\"\n",
     kBaseTransport},
    {"parity_upper_case", R"({"modbusSetting": {"parity": "EVEN"}})", false,
     "modbusSetting: \"parity\" must be \"none\", \"even\" or \"odd\", got \"EVEN\"\n",
     kBaseTransport},
    {"parity_number", R"({"modbusSetting": {"parity": 2}})", false,
     "modbusSetting: \"parity\" must be \"none\", \"even\" or \"odd\", got 2\n", kBaseTransport},
    {"stop_bits_three", R"({"modbusSetting": {"stop_bits": 3}})", false,
     "modbusSetting: \"stop_bits\" must be 1 or 2, got 3\n", kBaseTransport},
    {"valid_keys_then_an_invalid_one",
     R"({"modbusSetting": {"slave_address": 9, "response_timeout_ms": 100, "baud_rate": 9600,
                          "parity": "even", "stop_bits": 0}})",
     false, "modbusSetting: \"stop_bits\" must be 1 or 2, got 0\n", kBaseTransport},
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Malformed text
// therefore marks the test failed, with the parser's errors and the text, but the caller still
// goes on with the value returned.
Json::Value parse(const char* text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors << text;
  return value;
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.name;
}

class MasterSettingsTable : public testing::TestWithParam<SettingCase> {};

TEST_P(MasterSettingsTable, AppliesValidValuesAndNamesTheInvalidOne) {
  const SettingCase& c = GetParam();
  MasterBench bench(parse(kBase));
  // If the base configuration were not accepted, the comparisons below would say nothing about the
  // row, so the test stops here.
  ASSERT_TRUE(bench.init_result);
  // Parsed before the capture starts, so that a parse failure reported on standard output does not
  // end up in the text compared below.
  const Json::Value settings = parse(c.json);

  testing::internal::CaptureStdout();
  // The qualified name runs SPModbus's own InitSetting, whatever the derived class may define.
  const bool accepted = bench.master.SPModbus::InitSetting(settings);
  // Compares the whole output, so a second complaint or a stray line fails the row as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(accepted, c.accepted);

  // Checked for refused rows too: this is where "changes nothing" is proved, field by field.
  EXPECT_EQ(bench.master.slave_address(), c.transport.slave_address);
  EXPECT_EQ(bench.master.response_timeout().count(), c.transport.response_timeout_ms);
  EXPECT_EQ(bench.master.baud_rate, c.transport.baud_rate);
  EXPECT_EQ(bench.master.parity, c.transport.parity);
  EXPECT_EQ(bench.master.stop_bits, c.transport.stop_bits);
}

INSTANTIATE_TEST_SUITE_P(Settings, MasterSettingsTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SettingCase>& row) {
                           // Turns up in names such as
                           // Settings/MasterSettingsTable.AppliesValidValuesAndNamesTheInvalidOne/slave_zero,
                           // which lets a single row be run with a filter.
                           return std::string(row.param.name);
                         });

TEST(MasterSettings, DefaultsWithoutSettings) {
  MasterBench bench;
  EXPECT_TRUE(bench.init_result);
  // As numbers: a test against the code's own constants passes whatever they become.
  EXPECT_EQ(bench.master.slave_address(), 1);
  EXPECT_EQ(bench.master.response_timeout(), std::chrono::milliseconds(1000));
  // Pins the constants themselves, since InitReturnsTheSettingsVerdict compares against
  // kDefaultSlaveAddress.
  EXPECT_EQ(SPModbus::kDefaultSlaveAddress, 1);
  EXPECT_EQ(SPModbus::kDefaultResponseTimeoutMs, 1000);
  EXPECT_EQ(bench.master.baud_rate, 9600);
  EXPECT_EQ(bench.master.parity, ParityNone);
  EXPECT_EQ(bench.master.stop_bits, 1);
}

TEST(MasterSettings, InitReturnsTheSettingsVerdict) {
  // The capture has to start before the bench is built, because the settings are applied, and the
  // complaint written, during its construction.
  testing::internal::CaptureStdout();
  // 248 is the first address above the allowed range of 1 to 247.
  MasterBench bench(parse(R"({"modbusSetting": {"slave_address": 248}})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "modbusSetting: \"slave_address\" must be 1 to 247, got 248\n");
  EXPECT_FALSE(bench.init_result);
  // No base configuration was applied here, so the refused 248 must leave the default address in
  // place.
  EXPECT_EQ(bench.master.slave_address(), SPModbus::kDefaultSlaveAddress);
}

}  // namespace
