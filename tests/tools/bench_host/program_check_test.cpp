// pmx-host check: the settings step alone, and the tables it loaded.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "host_program.h"
#include "scratch_dir.h"

namespace bench_host_test {
namespace {

// Reads the text in strict mode, and the callers hand it the whole of standard output, so a stray
// log line before or after the JSON fails the test. The check inside is an EXPECT, which does not
// stop the test: after a failure the caller goes on with whatever value was filled in. The
// expected texts of the table pass through here too, so a typing error in one of them shows up as
// a parse failure and not as a difference.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Strict mode also rejects comments, duplicate keys and anything that follows the root value,
  // which the default settings of the reader let through.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error))
      << error << "\n"
      << text;
  return value;
}

// One run of the check command on an example settings file. The JSON in expected need not be
// complete: mode2, for instance, says nothing of ct_ratio or modbus, and those members are then
// not compared.
struct CheckCase {
  const char* name;
  const char* settings;  // under examples/settings
  const char* expected;  // the members of the output compared, as JSON
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, PrintsTheTablesTheExampleSettingsLoad) {
  ScratchDir dir;
  // The example directory serves as the working directory, because the rule file names in the
  // settings are relative, such as "./ini/unicom/pmx4410tq.ini".
  const ProgramResult result =
      run_host({"check", "--settings", kExamples + "/settings/" + GetParam().settings, "--workdir",
                kExamples, "--data-id", "12"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Standard output is the JSON alone; the plug-in's lines went to error.
  const Json::Value out = parse(result.out);
  // Together with the strict parse above, this holds the two streams apart: the plug-in's line has
  // to be in the error text and may not be in the JSON.
  EXPECT_NE(result.err.find("parse ini/yaml filename:"), std::string::npos);

  const Json::Value expected = parse(GetParam().expected);
  // The loop runs over the expected members, so extra output members pass. A member missing from
  // the output reads as null, which is not equal to {}, so even the empty tables in the
  // expectations check that the table is printed.
  for (const std::string& member : expected.getMemberNames())
    EXPECT_EQ(out[member], expected[member]) << member << " is " << out[member];
  EXPECT_EQ(out["init_setting"], true);
  // This is the number given with --data-id above, not a value from the settings file.
  EXPECT_EQ(out["data_id"], 12);
  EXPECT_EQ(out["device_type"], "pmx4410tq");
}

// Limits are written as real numbers (253.0), so the expectations say so too.
const CheckCase kCheckCases[] = {
    {"mode1", "mode1.json", R"({
      "b_mode": 1, "rule_file": "./ini/unicom/pmx4410tq.ini",
      "ai_rules": {"Ua": {"id": "100200301", "name": "Ua"},
                   "Ub": {"id": "100200302", "name": "Ub"},
                   "Uc": {"id": "100200303", "name": "Uc"}},
      "alarm_rules": {"Ua_high": "100200301001"},
      "signal_names": {}, "signal_descriptors": {},
      "up_limits": {}, "up2_limits": {}, "low_limits": {}, "low2_limits": {},
      "ct_ratio": 1, "has_a": true, "has_b": true, "has_c": true,
      "modbus": {"slave_address": 1, "response_timeout_ms": 1000, "baud_rate": 9600,
                 "parity": "none", "stop_bits": 1}})"},
    {"mode2", "mode2.json", R"({
      "b_mode": 2, "rule_file": "./ini/telecom/pmx4410tq.ini",
      "ai_rules": {}, "alarm_rules": {}, "signal_names": {}, "signal_descriptors": {},
      "up_limits": {}, "up2_limits": {}, "low_limits": {}, "low2_limits": {}})"},
    {"mode3", "mode3.json", R"({
      "b_mode": 3, "rule_file": "./ini/mobile/pmx4410tq.yaml",
      "ai_rules": {},
      "alarm_rules": {"Ua_high": "100200301001,upper", "Ua_low": "100200301002,lower",
                      "Uc_low": "100200303002,lower"},
      "signal_names": {"100200301001": "Ua", "100200301002": "Ua", "100200303002": "Uc"},
      "signal_descriptors": {"100200301001": "7;100200301;1;", "100200301002": "8;100200301;1;",
                             "100200303002": "9;100200303;1;"},
      "up_limits": {}, "up2_limits": {}, "low_limits": {}, "low2_limits": {}})"},
    {"mode5", "mode5.json", R"({
      "b_mode": 5, "rule_file": "./ini/unicom/pmx4410tq.ini",
      "ai_rules": {}, "alarm_rules": {}, "signal_names": {}, "signal_descriptors": {},
      "up_limits": {
        "Ua": {"alarm_id": "100200301001", "limit": 253.0, "recovery": 250.0, "active": false, "level": 2},
        "Ub": {"alarm_id": "100200302001", "limit": 253.0, "recovery": 250.0, "active": false, "level": 2},
        "Uc": {"alarm_id": "100200303001", "limit": 253.0, "recovery": 250.0, "active": false, "level": 2}},
      "up2_limits": {},
      "low_limits": {
        "Ua": {"alarm_id": "100200301003", "limit": 187.0, "recovery": 190.0, "active": false, "level": 2},
        "Ub": {"alarm_id": "100200302003", "limit": 187.0, "recovery": 190.0, "active": false, "level": 2},
        "Uc": {"alarm_id": "100200303003", "limit": 187.0, "recovery": 190.0, "active": false, "level": 2}},
      "low2_limits": {}})"},
};

// The row name becomes the last part of the test name, as in
// "Cases/Check.PrintsTheTablesTheExampleSettingsLoad/mode1". GoogleTest takes only letters, digits
// and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Check, testing::ValuesIn(kCheckCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CheckRefusal, SettingsTheDeviceRefusesStillShowWhatWasLoadedAndExitBadInput) {
  ScratchDir dir;
  // Mode 1 is enough to load the rules, while 12345 is not among the allowed baud rates. The one
  // file thus brings about both a successful load and a refusal.
  const std::string settings = dir.write(
      "settings.json", R"({"appSetting": {"b_mode": 1}, "modbusSetting": {"baud_rate": 12345}})");
  const ProgramResult result =
      run_host({"check", "--settings", settings, "--workdir", kExamples}, dir.path());
  // Status 2 comes with complete JSON on standard output, so a caller has to look at the status or
  // at init_setting and cannot take readable output for success.
  EXPECT_EQ(result.status, 2);
  const Json::Value out = parse(result.out);
  EXPECT_EQ(out["init_setting"], false);
  // The three rules are Ua, Ub and Uc from the example file of mode 1. They stay in the output
  // although the settings as a whole were refused.
  EXPECT_EQ(out["ai_rules"].size(), 3u);
  // Only the last line is compared, since other lines may come before it on the error stream.
  EXPECT_EQ(last_line(result.err),
            "pmx-host: " + settings +
                ": the device refused its settings: modbusSetting: \"baud_rate\" must be one of "
                "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, got 12345");
}

TEST(Check, NamesThatAreNotUtf8AreReplacedAndTheOutputStaysValidJson) {
  ScratchDir dir;
  // The literals are split after \xFF and \xAF because the letter "a" is a hexadecimal digit:
  // written in one piece, the escape would swallow it and no longer fit a byte. 0xFF occurs
  // nowhere in UTF-8, and 0xC0 0xAF is an overlong form that UTF-8 forbids.
  dir.write("ini/unicom/pmx4410tq.ini",
            "[AI]\nU\xFF"
            "a=100200301,U\xC0\xAF"
            "a\n[ALARM]\nUa_high=100200301001,upper\n");
  const std::string settings = dir.write("settings.json", R"({"appSetting": {"b_mode": 1}})");
  // No --workdir is given here, and the rule file written under the scratch directory is found all
  // the same.
  const ProgramResult result = run_host({"check", "--settings", settings}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const Json::Value out = parse(result.out);
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  // The key is looked up in its repaired form. One bad byte gives one replacement character, so
  // "U", 0xFF, "a" becomes "U", U+FFFD, "a"; the two bad bytes in the name below give two.
  const Json::Value& rule = out["ai_rules"]["U" + replacement + "a"];
  EXPECT_EQ(rule["id"], "100200301") << out["ai_rules"];
  EXPECT_EQ(rule["name"], "U" + replacement + replacement + "a");
  // Neither byte can occur in valid UTF-8, so finding one would mean that a raw name had reached
  // the output by some other way.
  EXPECT_EQ(result.out.find('\xFF'), std::string::npos);
  EXPECT_EQ(result.out.find('\xC0'), std::string::npos);
}

// The scratch directory holds only the settings file, so the lookup for mode 1 finds nothing. The
// run still ends with status 0, and the only traces are the null and the line on the error stream.
// That line shows data_id 1, the number used when --data-id is left out.
TEST(CheckRefusal, NoRuleFileIsNoErrorAndShowsAsNull) {
  ScratchDir dir;
  const std::string settings = dir.write("settings.json", R"({"appSetting": {"b_mode": 1}})");
  const ProgramResult result = run_host({"check", "--settings", settings}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const Json::Value out = parse(result.out);
  EXPECT_TRUE(out["rule_file"].isNull());
  EXPECT_NE(result.err.find("data_id:1 model:pmx4410tq b ini not found"), std::string::npos);
}

}  // namespace
}  // namespace bench_host_test
