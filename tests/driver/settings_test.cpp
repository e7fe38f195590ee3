// The settings step: the meter's own keys, the carrier mode, the rule-file
// search with its lines, and the transport settings at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "meter_fixture.h"

namespace {

using testing_support::MeterFixture;

class Settings : public MeterFixture {};

// A key that a row leaves out of its JSON is expected at its starting value: `ct` 1 and all three
// flags true. So `{"has_b": "0"}` expects 1, true, false, true.
struct MeterKeyCase {
  const char* name;
  const char* app_setting;  // the "appSetting" value, as JSON text
  int16_t ct;
  bool has_a, has_b, has_c;
};

TEST_F(Settings, MeterKeys) {
  const MeterKeyCase cases[] = {
      {"number", R"({"ct": 5})", 5, true, true, true},
      {"text", R"({"ct": "5"})", 5, true, true, true},
      {"text with plus sign", R"({"ct": "+40"})", 40, true, true, true},
      {"smallest", R"({"ct": 1})", 1, true, true, true},
      {"largest", R"({"ct": "32767"})", 32767, true, true, true},
      {"whole real", R"({"ct": 5.0})", 5, true, true, true},
      {"largest real", R"({"ct": 32767.0})", 32767, true, true, true},
      {"text with leading space", R"({"ct": " 10"})", 10, true, true, true},
      {"text with trailing space", R"({"ct": "10 "})", 10, true, true, true},
      {"text between tabs", R"({"ct": "\t10\t"})", 10, true, true, true},
      {"text with plus sign and spaces", R"({"ct": " +10 "})", 10, true, true, true},
      {"text with a zero fraction", R"({"ct": "10.0"})", 10, true, true, true},
      {"text with zeros after the point", R"({"ct": " 10.00 "})", 10, true, true, true},
      {"flag text 0 clears", R"({"has_b": "0"})", 1, true, false, true},
      {"flag text 2 sets", R"({"has_a": 0, "has_b": "2"})", 1, false, true, true},
      {"flag -1 sets", R"({"has_c": -1})", 1, true, true, true},
      {"boolean true reads as 0", R"({"has_b": true})", 1, true, false, true},
      {"null keeps", R"({"ct": null, "has_a": null})", 1, true, true, true},
      {"appSetting a string", R"("ct=5")", 1, true, true, true},
      {"appSetting an array", R"([5])", 1, true, true, true},
      {"appSetting null", R"(null)", 1, true, true, true},
  };
  for (const MeterKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings step keeps whatever it does not mention, so each row needs a fresh device.
    // Without this call the rows that expect `ct` 1 would still see the 10 left by the row before
    // them.
    SetUp();
    // The row's text is pasted in without quotes, so a row can make `appSetting` any JSON type. A
    // string, an array or null there is accepted and leaves all four values alone.
    EXPECT_TRUE(init(std::string(R"({"appSetting": )") + c.app_setting + "}"));
    EXPECT_EQ(device->ct_ratio, c.ct);
    EXPECT_EQ(device->has_a, c.has_a);
    EXPECT_EQ(device->has_b, c.has_b);
    EXPECT_EQ(device->has_c, c.has_c);
  }
}

// A ratio outside 1..32767 would publish and serve wrong currents (0 A, or
// negative ones read back as 429486.719 A): the step fails with one line and
// changes nothing, the earlier ratio stays in force.
TEST_F(Settings, CtRatioThatIsNotAWholeNumberFrom1To32767IsRefused) {
  // `shown` is the value as the message prints it, which is JSON written compactly again: text
  // keeps its quotes, `{"v": 5}` loses its space, and an integer too large for 64 bits comes back
  // as the real 1e+20.
  const struct {
    const char* ct;  // JSON text
    const char* shown;
  } cases[] = {
      {R"("40000")", R"("40000")"},
      {"32768", "32768"},
      {R"("0")", R"("0")"},
      {"0", "0"},
      {"-1", "-1"},
      {R"("-2")", R"("-2")"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("x5")", R"("x5")"},
      {R"("5.9")", R"("5.9")"},
      {"5.5", "5.5"},
      {"true", "true"},
      {R"("5 5")", R"("5 5")"},
      {R"("+ 5")", R"("+ 5")"},
      {R"("10.")", R"("10.")"},
      {R"("10.01")", R"("10.01")"},
      {R"("1e1")", R"("1e1")"},
      {R"("\n10")", R"("\n10")"},
      {R"("0.0")", R"("0.0")"},
      {R"("32768.0")", R"("32768.0")"},
      {"0.0", "0.0"},
      {"32768.0", "32768.0"},
      {"-5.0", "-5.0"},
      {"[5]", "[5]"},
      {R"({"v": 5})", R"({"v":5})"},
      {"99999999999999999999", "1e+20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    SetUp();
    // The accepted first call moves the ratio, flag B and the slave address away from their
    // starting values of 1, true and 1. A refusal that reset the device instead of leaving it
    // alone would therefore be noticed.
    ASSERT_TRUE(
        init(R"({"appSetting": {"ct": 7, "has_b": 0}, "modbusSetting": {"slave_address": 9}})"));
    const int mode_before = device->b_mode_;
    // The refused call also carries a valid flag, carrier mode and slave address. Each differs
    // from what is in force, so applying any of them before the ratio is checked fails one of the
    // expectations below.
    EXPECT_FALSE(init(std::string(R"({"appSetting": {"ct": )") + c.ct +
                      R"(, "has_b": 1, "b_mode": 3}, "modbusSetting": {"slave_address": 5}})"));
    // Comparing the whole list also shows that the step stops before the rule-file search, which
    // would have added its "test ini/yaml" lines. The list holds the lines of the latest `init`
    // only, since the first call wrote some as well.
    EXPECT_EQ(init_lines, (std::vector<std::string>{
                              std::string(R"(appSetting: "ct" must be a whole number from 1 to )"
                                          R"(32767, got )") +
                              c.shown}));
    EXPECT_EQ(device->ct_ratio, 7);
    EXPECT_FALSE(device->has_b) << "nothing else changed";
    EXPECT_EQ(device->b_mode_, mode_before);
    EXPECT_EQ(device->slave_address(), 9);
  }
}

// The data identifier names the device's records whatever the settings step
// does later: a host that keeps polling after a refused step still sends
// records under the device's own identifier, not 0.
TEST_F(Settings, RefusedCtStillStampsTheDataIdentifier) {
  // The identifier is stored low byte first, so 0x01020304 becomes 04 03 02 01.
  EXPECT_FALSE(init(R"({"appSetting": {"ct": 0}})", 0x01020304));
  EXPECT_EQ(std::vector<uint8_t>(device->data_.data_id, device->data_.data_id + 4),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

// Settings merge over successive calls: the second one names only `has_a`, so the ratio 3, the
// cleared flag C and carrier mode 2 from the first must survive it.
TEST_F(Settings, SecondCallKeepsWhatItDoesNotMention) {
  ASSERT_TRUE(init(R"({"appSetting": {"ct": 3, "has_c": 0, "b_mode": 2}})"));
  ASSERT_TRUE(init(R"({"appSetting": {"has_a": 0}})"));
  EXPECT_EQ(device->ct_ratio, 3);
  EXPECT_FALSE(device->has_a);
  EXPECT_FALSE(device->has_c);
  EXPECT_EQ(device->b_mode_, 2);
}

// An array cannot be read as a flag, so the step throws. Unlike a refused ratio this is not all or
// nothing: `ct` is applied before `has_a` is read, and the 4 stays in force after the exception.
TEST_F(Settings, ValueWithoutTextFormThrowsAndKeepsEarlierSteps) {
  EXPECT_ANY_THROW(init(R"({"appSetting": {"ct": 4, "has_a": [1]}})"));
  EXPECT_EQ(device->ct_ratio, 4);
}

// Text is read by its leading digits, so "3x" counts as 3 and "abc" as 0. Among these rows only 2
// and 3 have a folder of their own; the other numbers are stored as given but search the unicom
// folder.
struct ModeCase {
  const char* name;
  const char* b_mode;  // JSON text
  int mode;
  const char* carrier;
};

TEST_F(Settings, CarrierModeAndTheFolderItSearches) {
  const ModeCase cases[] = {
      {"number 3", "3", 3, "mobile"},
      {"text 3", R"("3")", 3, "mobile"},
      {"text 3 and a letter", R"("3x")", 3, "mobile"},
      {"letters only", R"("abc")", 0, "unicom"},
      {"2", "2", 2, "telecom"},
      {"5", "5", 5, "unicom"},
      {"4", "4", 4, "unicom"},
      {"-1", "-1", -1, "unicom"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(init(std::string(R"({"appSetting": {"b_mode": )") + c.b_mode + "}}", 7));
    EXPECT_EQ(device->b_mode_, c.mode);
    ASSERT_FALSE(init_lines.empty());
    EXPECT_EQ(init_lines[0], "InitSetting 7 b_mode_:" + std::to_string(c.mode));
    EXPECT_EQ(init_lines[5], std::string("test ini/yaml:./ini/") + c.carrier + "/7.yaml");
  }
}

TEST_F(Settings, NoFileSearchesAllEightInOrder) {
  ASSERT_TRUE(init("{}", 12));
  const std::vector<std::string> expected = {
      "test ini/yaml:./ini/12.yaml",
      "test ini/yaml:./ini/12.ini",
      "test ini/yaml:./ini/pmx4410tq.yaml",
      "test ini/yaml:./ini/pmx4410tq.ini",
      "test ini/yaml:./ini/unicom/12.yaml",
      "test ini/yaml:./ini/unicom/12.ini",
      "test ini/yaml:./ini/unicom/pmx4410tq.yaml",
      "test ini/yaml:./ini/unicom/pmx4410tq.ini",
      "data_id:12 model:pmx4410tq b ini not found",
      "parse ini/yaml filename:",
  };
  // The list is compared as a whole, so an extra, missing or reordered line fails. Without
  // `b_mode` the search still visits a carrier folder, unicom, and a search that finds nothing
  // still lets the step succeed.
  EXPECT_EQ(init_lines, expected) << "no b_mode line, no AI listing";
  EXPECT_EQ(load_u32(device->data_.data_id), 12u);
}

// `tests_written` is the place of the chosen file among the eight candidates, counted from 1,
// because the search stops at the first file that exists. For example `ini/pmx4410tq.ini` is
// fourth, after the two names with the identifier and `pmx4410tq.yaml`.
TEST_F(Settings, FirstExistingCandidateWins) {
  struct {
    const char* name;
    std::vector<const char*> files;
    const char* chosen;
    std::size_t tests_written;
  } const cases[] = {
      {"identifier before type", {"ini/12.ini", "ini/pmx4410tq.ini"}, "./ini/12.ini", 2},
      {"yaml before ini", {"ini/12.yaml", "ini/12.ini"}, "./ini/12.yaml", 1},
      {"top folder before carrier",
       {"ini/pmx4410tq.ini", "ini/unicom/12.ini"},
       "./ini/pmx4410tq.ini",
       4},
      {"carrier folder last", {"ini/unicom/pmx4410tq.ini"}, "./ini/unicom/pmx4410tq.ini", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous row must go first: a leftover `ini/12.yaml` comes first in the search
    // and would win every later row.
    std::filesystem::remove_all(scratch.path() / "ini");
    // The extension picks the syntax of the content, YAML or INI, with the same entries in both.
    // The size check keeps the subtraction from wrapping around on a name shorter than the
    // extension.
    for (const std::string f : c.files)
      scratch.write(f, f.size() > 5 && f.substr(f.size() - 5) == ".yaml"
                           ? "AI:\n  Ua: 1,Ua\nALARM:\n  Ua_x: 2\n"
                           : "[AI]\nUa=1,Ua\n[ALARM]\nUa_x=2\n");
    SetUp();
    ASSERT_TRUE(init("{}", 12));
    // Three lines follow the search: the parse line, the AI line and one more. No mode line comes
    // before it because `b_mode` is not given.
    ASSERT_EQ(init_lines.size(), c.tests_written + 3);
    EXPECT_EQ(init_lines[c.tests_written - 1], std::string("test ini/yaml:") + c.chosen);
    EXPECT_EQ(init_lines[c.tests_written], std::string("parse ini/yaml filename:") + c.chosen);
    EXPECT_EQ(init_lines[c.tests_written + 1], "AI 12");
  }
}

TEST_F(Settings, MobileExampleLoadsAlarmSectionThenThresholds) {
  scratch.write("ini/mobile/pmx4410tq.ini",
                "[AI]\nUa=100200301,Ua\n[ALARM]\nUa_high=100200301001,upper\n");
  ASSERT_TRUE(init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {}})", 12));
  // The thirteen lines are one for the mode, eight for the search, then the parse line, the AI
  // line, "here 1" and "here 2". The rows above, without `thresholdSetting`, end one line earlier,
  // so even an empty object there counts as present.
  ASSERT_EQ(init_lines.size(), 13u);
  EXPECT_EQ(init_lines[0], "InitSetting 12 b_mode_:3");
  EXPECT_EQ(init_lines[1], "test ini/yaml:./ini/12.yaml");
  EXPECT_EQ(init_lines[8], "test ini/yaml:./ini/mobile/pmx4410tq.ini");
  EXPECT_EQ(init_lines[9], "parse ini/yaml filename:./ini/mobile/pmx4410tq.ini");
  EXPECT_EQ(init_lines[10], "AI 12");
  EXPECT_EQ(init_lines[11], "here 1");
  EXPECT_EQ(init_lines[12], "here 2");
  EXPECT_EQ(device->alarm_rules,
            (std::map<std::string, std::string>{{"Ua_high", "100200301001,upper"}}));
  // The `[AI]` entry in the file is not kept as a rule, while the `[ALARM]` entry is stored with
  // its text unsplit.
  EXPECT_TRUE(device->ai_rules.empty());
}

// Zero is an ordinary identifier here and does not mean that none was given, so the names built
// from it are still tried.
TEST_F(Settings, DataIdentifierZeroIsSearchedToo) {
  ASSERT_TRUE(init("{}", 0));
  EXPECT_EQ(init_lines.front(), "test ini/yaml:./ini/0.yaml");
}

TEST_F(Settings, UnreadableRuleFileEndsTheStepBeforeTheTransportSettings) {
  if (::geteuid() == 0) {
    // root reads any file: a folder under the rule file's name cannot be read either.
    std::filesystem::create_directories(scratch.path() / "ini" / "pmx4410tq.ini");
  } else {
    scratch.write("ini/pmx4410tq.ini", "[AI]\n");
    ::chmod((scratch.path() / "ini/pmx4410tq.ini").c_str(), 0);
  }
  // The file exists, so the search settles on it and the failure comes from reading it. The
  // address stays at its starting value 1, which shows that the transport settings come after the
  // rule file.
  EXPECT_ANY_THROW(init(R"({"modbusSetting": {"slave_address": 9}})"));
  EXPECT_EQ(device->slave_address(), 1) << "transport settings not applied";
}

TEST_F(Settings, ResultIsTheTransportSettingsResult) {
  EXPECT_TRUE(init(R"({"modbusSetting": {"slave_address": 9}})"));
  EXPECT_EQ(device->slave_address(), 9);
  // Address 0 is refused by the transport settings; the step passes that result on and the earlier
  // address 9 stays in use.
  EXPECT_FALSE(init(R"({"modbusSetting": {"slave_address": 0}})"));
  EXPECT_EQ(device->slave_address(), 9);
}

}  // namespace
