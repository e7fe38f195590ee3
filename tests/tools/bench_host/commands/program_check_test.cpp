// pmx-host check: the settings step alone, and the tables it loaded.
#include <regex>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Runs pmx-host check as a child process and holds its output to exact expectations: the loaded
// tables as JSON, the findings of the lint as text, and the single error line for a site whose
// meters cannot share a line. The JSON tests pass standard output through this strict parser,
// which records a failure when the text is not one valid document, so a stray line there fails
// them as well. Exit status 0 stands for a check that went through, even with findings, 5 for
// findings under --strict, and 2 for input that was refused.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error))
      << error << "\n"
      << text;
  return value;
}

// One carrier mode with the tables it must load. Modes 1 and 5 resolve to the same unicom rule
// file, but mode 5 expects empty rule tables and takes its limits from the settings, so the rows
// also show which source a mode uses.
struct CheckCase {
  const char* name;
  const char* settings;  // under examples/settings
  const char* expected;  // the members of the output compared, as JSON
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, PrintsTheTablesTheExampleSettingsLoad) {
  ScratchDir dir;
  // The plug-in's output is switched on to prove that its lines stay out of the JSON. The data
  // identifier 12 is given so that the check below sees the value from the command line and not a
  // default.
  const ProgramResult result = run_host(
      {"check", "--json", "--plugin-output", "-", "--settings",
       kExamples + "/settings/" + GetParam().settings, "--workdir", kExamples, "--data-id", "12"},
      dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Standard output is the JSON alone; the plug-in's lines went to error.
  const Json::Value out = parse(result.out);
  EXPECT_NE(result.err.find("parse ini/yaml filename:"), std::string::npos);

  const Json::Value expected = parse(GetParam().expected);
  // A member is compared whole, so one rule too many in a table fails as much as one too few. A
  // member absent from the output reads as null, which differs from the {} expected of an empty
  // table. Members that the row does not name are not compared.
  for (const std::string& member : expected.getMemberNames())
    EXPECT_EQ(out[member], expected[member]) << member << " is " << out[member];
  EXPECT_EQ(out["init_setting"], true);
  EXPECT_EQ(out["data_id"], 12);
  EXPECT_EQ(out["device_type"], "pmx4410tq");
}

// Limits are written as real numbers (253.0), so the expectations say so too.
const CheckCase kCheckCases[] = {
    {"mode1", "mode1.json", R"({
      "b_mode": 1, "rule_file": "./ini/unicom/pmx4410tq.ini",
      "ai_rules": {"Uc": {"id": "100200303", "name": "Uc"}},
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

// The row's name ends the test's name, as in Cases/Check with mode1, so a single mode can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, Check, testing::ValuesIn(kCheckCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A baud rate outside the permitted list makes the device refuse, but the report is still printed
// for the user to see how far loading got.
TEST(CheckRefusal, SettingsTheDeviceRefusesStillShowWhatWasLoadedAndExitBadInput) {
  ScratchDir dir;
  const std::string settings = dir.write(
      "settings.json", R"({"appSetting": {"b_mode": 1}, "modbusSetting": {"baud_rate": 12345}})");
  const ProgramResult result =
      run_host({"check", "--json", "--settings", settings, "--workdir", kExamples}, dir.path());
  EXPECT_EQ(result.status, 2);
  const Json::Value out = parse(result.out);
  EXPECT_EQ(out["init_setting"], false);
  // This is the one AI rule of the examples' unicom file, the Uc rule of the mode1 case: the rule
  // file had been read although the settings were refused.
  EXPECT_EQ(out["ai_rules"].size(), 1u);
  EXPECT_EQ(last_line(result.err),
            "pmx-host: " + settings +
                ": the device refused its settings: modbusSetting: \"baud_rate\" must be one of "
                "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, got 12345");
}

// Puts bytes that are not UTF-8 into a key and into a name, and follows them through both forms of
// the report.
TEST(Check, NamesThatAreNotUtf8AreReplacedAndTheOutputStaysValidJson) {
  ScratchDir dir;
  // The literals are split because a hex escape takes in every hex digit that follows, and the
  // letter a is one. FF can never stand in UTF-8, and C0 AF is an overlong form that decoders must
  // reject.
  dir.write("ini/unicom/pmx4410tq.ini",
            "[AI]\nU\xFF"
            "a=100200301,U\xC0\xAF"
            "a\n[ALARM]\nUa_high=100200301001,upper\n");
  const std::string settings = dir.write("settings.json", R"({"appSetting": {"b_mode": 1}})");
  // No --workdir is given: the program starts in the scratch directory and finds ini/ below it.
  const ProgramResult result = run_host({"check", "--json", "--settings", settings}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const Json::Value out = parse(result.out);
  // U+FFFD, the replacement character, encoded as UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  // The table names the same rules, and stays valid UTF-8 too.
  const ProgramResult table = run_host({"check", "--settings", settings}, dir.path());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("U" + replacement + "a"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find('\xFF'), std::string::npos);
  const Json::Value& rule = out["ai_rules"]["U" + replacement + "a"];
  EXPECT_EQ(rule["id"], "100200301") << out["ai_rules"];
  // The two rejected bytes C0 AF become two replacement characters, while the single FF in the key
  // becomes one.
  EXPECT_EQ(rule["name"], "U" + replacement + replacement + "a");
  // Neither FF nor C0 occurs anywhere in valid UTF-8, so looking for the bare byte is enough to
  // show that none slipped through.
  EXPECT_EQ(result.out.find('\xFF'), std::string::npos);
  EXPECT_EQ(result.out.find('\xC0'), std::string::npos);
}

TEST(CheckRefusal, NoRuleFileIsNoErrorAndShowsAsNull) {
  ScratchDir dir;
  const std::string settings = dir.write("settings.json", R"({"appSetting": {"b_mode": 1}})");
  const ProgramResult result =
      run_host({"check", "--json", "--plugin-output", "-", "--settings", settings}, dir.path());
  // Mode 1 without a rule file is only a finding, as the lint case no_rule_file_for_mode_1 shows,
  // and findings leave the status at 0 unless --strict is given.
  EXPECT_EQ(result.status, 0) << result.err;
  const Json::Value out = parse(result.out);
  EXPECT_TRUE(out["rule_file"].isNull());
  // The plug-in's line reaches standard error only because --plugin-output asks for it. No
  // --data-id is given, so the identifier shown is the default, 1.
  EXPECT_NE(result.err.find("data_id:1 model:pmx4410tq b ini not found"), std::string::npos);
}

// --- the lint -----------------------------------------------------------------

struct LintCase {
  const char* name;
  const char* settings;
  // The first bar separates the two parts, and the path is taken from ini/ in the scratch
  // directory. "mobile/pmx4410tq.ini|[ALARM]\n" writes ini/mobile/pmx4410tq.ini with the single
  // line [ALARM].
  const char* rule_file;  // under ini/, "path|text", or empty
  // The text of the tables file. Empty leaves the option out, which is not the same as
  // {"alarm_levels": {}}, a file that is given but lists no level.
  const char* host_tables;
  const char* finding;  // a line of the findings, after "  s.json" or the rule file
  // It is 2 where the finding also stops the device: a section that the carrier mode needs is
  // absent or empty, so the settings step fails as well.
  int status = 0;       // without --strict
};

class Lint : public testing::TestWithParam<LintCase> {};

// Builds a working directory from the row, runs the check twice on the same files, first plain and
// then strict, and looks for the one finding in the first report.
TEST_P(Lint, WarnsNamingTheFileAndLineOrKeyAndStrictFails) {
  const LintCase& c = GetParam();
  ScratchDir dir;
  dir.write("s.json", c.settings);
  std::string rule = c.rule_file;
  if (!rule.empty())
    dir.write("ini/" + rule.substr(0, rule.find('|')), rule.substr(rule.find('|') + 1));
  std::vector<std::string> args = {"check", "--settings", "s.json", "--workdir", dir.path()};
  if (*c.host_tables != '\0') {
    dir.write("tables.json", c.host_tables);
    args.insert(args.end(), {"--host-tables", "tables.json"});
  }
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, c.status) << result.err;
  // The scratch path is known only now, so the row writes {dir} for it. The path serves as the
  // replacement text of a regex and must therefore hold no dollar sign.
  const std::string finding =
      std::regex_replace(std::string(c.finding), std::regex("\\{dir\\}"), dir.path());
  EXPECT_NE(result.out.find("\nfindings:\n"), std::string::npos) << result.out;
  // With a newline on both sides the finding has to be a whole line. That is how
  // misspelt_just_beyond_the_suggestion_limit proves that no suggestion follows: an added "did you
  // mean" would break the match. Other findings may stand beside it.
  EXPECT_NE(result.out.find("\n  " + finding + "\n"), std::string::npos) << result.out;

  args.push_back("--strict");
  // --strict turns a plain 0 into 5 but does not hide a refusal, which stays 2.
  EXPECT_EQ(run_host(args, dir.path()).status, c.status == 0 ? 5 : c.status);
}

constexpr const char kMode5Group[] =
    R"("ID": "100200301", "SignalName": "Ua", "UpReconverValue": 250, "UpAlarmLevel": 2)";

// Rows about a settings key use mode 5, which is content without a rule file, so no second cause
// gets in the way. The number after the file name is the line of the key: the rows with a line
// break before the offending key expect 2 or 3, those on a single line expect 1. Moving a break
// inside a row's JSON changes the expected finding. Findings about rules name the rule file and
// the line of the rule or of its section.
const LintCase kLintCases[] = {
    {"misspelt_modbus_key",
     "{\n  \"appSetting\": {\"b_mode\": 5},\n  \"modbusSetting\": {\"slave_adress\": 3}\n}\n", "",
     "",
     R"(s.json:3: modbusSetting.slave_adress: unknown key, not read (did you mean "slave_address"?))"},
    // "parity" has six letters: two edits are still a misspelling, three are
    // another word.
    {"misspelt_at_the_suggestion_limit",
     "{\n  \"appSetting\": {\"b_mode\": 5},\n  \"modbusSetting\": {\"pxrixy\": \"even\"}\n}\n", "",
     "", R"(s.json:3: modbusSetting.pxrixy: unknown key, not read (did you mean "parity"?))"},
    {"misspelt_just_beyond_the_suggestion_limit",
     "{\n  \"appSetting\": {\"b_mode\": 5},\n  \"modbusSetting\": {\"pxrxxy\": \"even\"}\n}\n", "",
     "", "s.json:3: modbusSetting.pxrxxy: unknown key, not read"},
    {"misspelt_section", R"({"appSeting": {"b_mode": 5}})", "", "",
     R"(s.json:1: appSeting: unknown key, not read (did you mean "appSetting"?))"},
    {"key_in_the_wrong_section", R"({"appSetting": {"b_mode": 5, "baud_rate": 9600}})", "", "",
     "s.json:1: appSetting.baud_rate: unknown key, not read; it belongs under modbusSetting"},
    {"recovery_key_spelt_the_usual_way",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": "100200301",
        "SignalName": "Ua", "UpValue": 253, "UpRecoverValue": 250, "UpAlarmLevel": 2}}})",
     "", "",
     R"(s.json:2: thresholdSetting.a.UpRecoverValue: unknown key, not read (did you mean "UpReconverValue"?))"},
    {"key_with_a_line_break", R"({"appSetting": {"b_mode": 5, "has\n_c": 1}})", "", "",
     R"(s.json:1: appSetting.has\n_c: unknown key, not read (did you mean "has_c"?))"},
    {"flag_written_as_true", R"({"appSetting": {"b_mode": 5, "has_c": true}})", "", "",
     "s.json:1: appSetting.has_c: true reads as 0; the device reads a whole number"},
    {"no_rule_file_for_mode_1", R"({"appSetting": {"b_mode": 1}})", "", "",
     "s.json:1: carrier mode 1 loads its rules from a rule file, and none was found under "
     "{dir}/ini/ (pmx4410tq.ini or .yaml, by data identifier or device type, in ini/ or "
     "ini/unicom/)"},
    {"section_missing", R"({"appSetting": {"b_mode": 3}})",
     "mobile/pmx4410tq.ini|[AI]\nUa=100200301,Ua\n", "",
     "{dir}/./ini/mobile/pmx4410tq.ini: section [ALARM] is missing; carrier mode 3 needs it", 2},
    {"section_empty", R"({"appSetting": {"b_mode": 1}})",
     "unicom/pmx4410tq.ini|[AI]\n[ALARM]\nUa_high=100200301001,upper\n", "",
     "{dir}/./ini/unicom/pmx4410tq.ini:1: section [AI] is empty; carrier mode 1 needs it", 2},
    {"section_misspelt", R"({"appSetting": {"b_mode": 5}})",
     "unicom/pmx4410tq.ini|[Alarm]\nUa_high=100200301001,upper\n", "",
     R"({dir}/./ini/unicom/pmx4410tq.ini:1: section [Alarm] is not read (did you mean "ALARM"?))"},
    {"unknown_comparison_word",
     R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"100200301001": {"SignalName": "Ua"}}})",
     "mobile/pmx4410tq.ini|[ALARM]\nUa_high=100200301001,Upper\n",
     R"({"alarm_levels": {"100200301001": 2}, "alarm_values": {"100200301001": 250}})",
     "{dir}/./ini/mobile/pmx4410tq.ini:2: ALARM Ua_high: comparison \"Upper\" is not upper, lower, "
     "equal or notequal; the rule is never judged (did you mean \"upper\"?)"},
    {"identifiers_collapse_in_mode_1", R"({"appSetting": {"b_mode": 1}})",
     "unicom/pmx4410tq.ini|[AI]\nUa=100200301,Ua\nUb=100200302,Ub\n[ALARM]\nUa_high=1,upper\n", "",
     "{dir}/./ini/unicom/pmx4410tq.ini:3: AI rules Ua (line 2), Ub (line 3) all report under the "
     "host identifier 100600301"},
    {"level_zero",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": "100200301",
        "SignalName": "Ua", "UpValue": 253, "UpReconverValue": 250, "UpAlarmLevel": 0}}})",
     "", "",
     "s.json:2: thresholdSetting.a.UpAlarmLevel: level 0; the host takes the alarm as not "
     "configured"},
    {"limit_nan",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"UpValue": "nan", )"
     R"("ID": "100200301", "SignalName": "Ua", "UpReconverValue": 250, "UpAlarmLevel": 2}}})",
     "", "", "s.json:1: thresholdSetting.a.UpValue: NaN; no value ever reaches or leaves it"},
    {"limit_not_a_number",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"UpValue": "253V", )"
     R"("ID": "100200301", "SignalName": "Ua", "UpReconverValue": 250, "UpAlarmLevel": 2}}})",
     "", "", R"(s.json:1: thresholdSetting.a.UpValue: "253V" is not a number; it reads as 0)"},
    {"recovery_on_the_wrong_side",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"UpValue": 253, )"
     R"("ID": "100200301", "SignalName": "Ua", "UpReconverValue": 260, "UpAlarmLevel": 2}}})",
     "", "",
     "s.json:1: thresholdSetting.a.UpReconverValue: recovery 260 is above the upper limit 253; "
     "the alarm clears while the value is still past its limit"},
    {"rule_on_an_unwired_phase",
     R"({"appSetting": {"b_mode": 5, "has_c": 0}, "thresholdSetting": {"c": {"UpValue": 253, )"
     R"("ID": "100200303", "SignalName": "Uc", "UpReconverValue": 250, "UpAlarmLevel": 2}}})",
     "", "", "s.json:1: rules on Uc, and phase C is not wired (appSetting.has_c is false)"},
    {"no_level_in_the_host_tables",
     R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"100200301001": {"SignalName": "Ua"}}})",
     "mobile/pmx4410tq.ini|[ALARM]\nUa_high=100200301001,upper\n", R"({"alarm_levels": {}})",
     "{dir}/./ini/mobile/pmx4410tq.ini:2: ALARM Ua_high: the host tables give alarm 100200301001 "
     "no level; the rule is off"},
    {"mode_2_alarm_without_level", R"({"appSetting": {"b_mode": 2}})", "", "",
     "s.json: carrier mode 2: the host tables give alarm 121230010010 no level; it is never "
     "raised"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Lint, testing::ValuesIn(kLintCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The counterpart to the cases above: good limits give an armed line for each alarm and pass
// --strict. An upper alarm is raised at 253 V or more and clears at 250 V or less; a lower one is
// raised at 187 V or less and clears at 190 V or more.
TEST(Lint, TheExampleLimitSettingsShowTheirArmedAlarmsAndNoFindings) {
  ScratchDir dir;
  const ProgramResult result =
      run_host({"check", "--strict", "--settings", kExamples + "/settings/mode5.json", "--workdir",
                kExamples},
               dir.path());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The spaces are part of the expectation, so a change to the column widths of the report has to
  // be made here too.
  EXPECT_NE(
      result.out.find("  100200301001  Ua        >= 253 V                <= 250 V        2\n"),
      std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find("  100200303003  Uc        <= 187 V                >= 190 V        2\n"),
      std::string::npos);
  EXPECT_NE(result.out.find("\nno findings\n"), std::string::npos);
  // The plug-in's lines are dropped unless asked for: the report stands alone.
  EXPECT_EQ(result.err, "");
}

TEST(Lint, SettingsFromStandardInput) {
  ScratchDir dir;
  const ProgramResult result =
      run_host_with_input({"check", "--settings", "-", "--workdir", kExamples}, dir.path(),
                          "{\"appSetting\": {\"b_mode\": 5},\n \"modbusSetting\": {\"parity\": "
                          "\"none\", \"bauds\": 1}}");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("  standard input:2: modbusSetting.bauds: unknown key"),
            std::string::npos)
      << result.out;
}

// Gives all six modbusSetting keys at once. A key the lint did not recognise would be a finding,
// and --strict would turn that into status 5, so a key newly read by the master should be added
// here.
TEST(Check, EveryKeyTheMasterReadsIsKnown) {
  ScratchDir dir;
  dir.write("s.json", R"({"appSetting": {"b_mode": 5}, "modbusSetting": {"slave_address": 2,
    "baud_rate": 19200, "parity": "even", "stop_bits": 1, "response_timeout_ms": 200,
    "quiet_period_ms": 500}})");
  const ProgramResult result = run_host({"check", "--strict", "--settings", "s.json"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nno findings\n"), std::string::npos) << result.out;
}

// The expected times follow from the counts. At 8N1 a character takes 10 bits, or 1/960 s at 9600
// baud. The 30 silences of 3.5 characters equal 105 characters; with the 519 sent that makes 624,
// and 624 / 960 = 0.650 s. Fifteen turnarounds of 10 ms add 0.150 s and give 0.800 s, which is
// below the interval of 1.000 s, so there is no finding.
TEST(CheckSite, LintsEveryMeterAndSetsTheCyclesWireFloorAgainstTheInterval) {
  ScratchDir dir;
  const ProgramResult result =
      run_host({"check", "--strict", "--site", kExamples + "/sites/three_meters.json"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* meter : {"feeder-1", "feeder-2", "feeder-3"})
    EXPECT_NE(result.out.find(std::string("\nmeter \"") + meter + "\""), std::string::npos)
        << result.out;
  // 3 meters at 9600 8N1: 519 characters and 30 silences of 3.5 characters.
  EXPECT_NE(result.out.find("wire floor of one cycle: 15 transactions, 519 characters and 30 "
                            "frame silences: 0.650 s\nwith 10 ms turnaround per transaction: "
                            "0.800 s\ninterval: 1.000 s\n"),
            std::string::npos)
      << result.out;
}

TEST(CheckSite, AnIntervalBelowTheFloorIsAFinding) {
  ScratchDir dir;
  // The site file lies in the scratch directory while its meters use the examples' settings, so
  // the paths are written out in full.
  const std::string settings = kExamples + "/sites/settings/";
  dir.write("site.json", R"({"interval": 0.5, "meters": [
    {"name": "a", "settings": ")" +
                             settings + R"(feeder-1.json", "data_id": 1},
    {"name": "b", "settings": ")" +
                             settings + R"(feeder-3.json", "data_id": 2}]})");
  // The two meters need 0.533 s, two thirds of the 0.800 s for three meters, so the 10 ms
  // turnarounds are counted in. The interval of 0.5 s is shorter than that, and --strict makes the
  // finding status 5.
  const ProgramResult result = run_host({"check", "--strict", "--site", "site.json"}, dir.path());
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_NE(result.out.find("findings:\n  site.json: interval: shorter than one cycle takes on "
                            "the wire (0.533 s): cycles will start late\n"),
            std::string::npos)
      << result.out;
}

struct BadSiteCase {
  const char* name;
  // The whole settings document of feeder-2; the first meter stays the same in every row.
  const char* second_meter;  // the settings of the site's second meter
  const char* error;         // after "pmx-host: site.json: "
};

class CheckSiteRefuses : public testing::TestWithParam<BadSiteCase> {};

// Writes a site of two meters that cannot work on one line and expects the check to end before any
// part of its report is printed.
TEST_P(CheckSiteRefuses, WithOneLineAndNothingPrinted) {
  ScratchDir dir;
  // Only the address is given. The messages still name 9600 and none for this meter, so the
  // comparison uses the values in effect, defaults included, and not just the keys written down.
  dir.write("first.json", R"({"modbusSetting": {"slave_address": 1}})");
  dir.write("second.json", GetParam().second_meter);
  dir.write("site.json", R"({"meters": [
    {"name": "feeder-1", "settings": "first.json", "data_id": 1},
    {"name": "feeder-2", "settings": "second.json", "data_id": 2}]})");
  const ProgramResult result = run_host({"check", "--site", "site.json"}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // Standard error is compared as a whole, so neither a finding nor a line from the plug-in may
  // come with the error.
  EXPECT_EQ(result.err, std::string("pmx-host: site.json: ") + GetParam().error + "\n");
}

// Each row has a single fault: the first two move the second meter to address 2 and change one
// line setting, while the third keeps the default line settings and repeats address 1.
const BadSiteCase kBadSites[] = {
    {"other_speed", R"({"modbusSetting": {"slave_address": 2, "baud_rate": 19200}})",
     "meters \"feeder-1\" and \"feeder-2\" differ in modbusSetting.baud_rate (9600 and 19200); "
     "meters on one line must agree"},
    {"other_parity", R"({"modbusSetting": {"slave_address": 2, "parity": "even"}})",
     "meters \"feeder-1\" and \"feeder-2\" differ in modbusSetting.parity (none and even); "
     "meters on one line must agree"},
    {"same_address", R"({"modbusSetting": {"slave_address": 1}})",
     "meters \"feeder-1\" and \"feeder-2\" share modbusSetting.slave_address 1"},
};

INSTANTIATE_TEST_SUITE_P(Lines, CheckSiteRefuses, testing::ValuesIn(kBadSites),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bench_host_test
