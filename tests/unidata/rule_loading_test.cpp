// Where the threshold rules come from: the "AI" and "ALARM" sections of the rule
// file (INI or YAML) and the two forms of "thresholdSetting", per carrier mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "test_device.h"

namespace testing_support {
namespace {

using AiRules = std::map<std::string, std::pair<std::string, std::string>>;
using Texts = std::map<std::string, std::string>;
using Limits = unidata::LimitTable;
using Lines = std::vector<std::string>;

// Both example files hold the same entries, so the INI and YAML rows of one mode expect equal
// tables. An AI value is an identifier, a comma and a name; an ALARM value is an identifier, a
// comma and a comparison word.
const char* const kExampleIni =
    "[AI]\n"
    "Ua=100200301,Ua\n"
    "Ub=100200302,Ub\n"
    "[ALARM]\n"
    "Ua_high=100200301001,upper\n";

// Must stay in step with kExampleIni: if an entry changes in only one of them, the INI and YAML
// rows of kExampleCases no longer share their expected tables.
const char* const kExampleYaml =
    "AI:\n"
    "  Ua: 100200301,Ua\n"
    "  Ub: 100200302,Ub\n"
    "ALARM:\n"
    "  Ua_high: 100200301001,upper\n";

// Carrier mode `mode`, and a transport setting that shows whether the
// transport's own settings step was reached.
std::string mode_settings(int mode, const std::string& extra = "") {
  // `extra` is pasted in as raw JSON, so it has to be one or more complete members, key included,
  // without a leading comma. Mode 3 with an empty `extra` gives {"appSetting": {"b_mode": 3},
  // "modbusSetting": {"slave_address": 7}}; the comma is added only when something follows it.
  return "{\"appSetting\": {\"b_mode\": " + std::to_string(mode) +
         "}, \"modbusSetting\": {\"slave_address\": 7}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Shared base of the suites here. A test writes a rule file into the scratch folder, runs init()
// with a settings text, then compares the device's public tables and the lines init() wrote. Slave
// address 7 in the settings serves as a marker that loading got past the rules.
class RuleSourcesTest : public MeterFixture {
 protected:
  // The lines from the "parse ini/yaml filename:" line on.
  Lines lines_from_parse() const {
    // rfind with position 0 matches only at the start of the line, so a line that merely contains
    // the phrase is passed over. The first match wins.
    for (std::size_t i = 0; i < init_lines.size(); ++i) {
      if (init_lines[i].rfind("parse ini/yaml filename:", 0) == 0)
        return Lines(init_lines.begin() + static_cast<std::ptrdiff_t>(i), init_lines.end());
    }
    // ADD_FAILURE does not leave the function, so an empty list goes back to the caller. The test
    // is already marked failed, whatever the caller then compares.
    ADD_FAILURE() << "no parse line";
    return {};
  }

  // The transport's settings step ran (slave address 7 taken) or did not.
  bool transport_applied() const { return device->slave_address() == 7; }

  // Looks at the AI and ALARM tables only. Tests concerned with the limit tables, names or
  // descriptors check those separately.
  void expect_no_rules() const {
    EXPECT_TRUE(device->ai_rules.empty());
    EXPECT_TRUE(device->alarm_rules.empty());
  }
};

// --- The rule file --------------------------------------------------------

struct ExampleCase {
  // One row is a rule file, the mode it is loaded in and everything the load should leave behind.
  const char* name;
  int mode;
  const char* file;
  const char* content;
  // Keyed by the entry's name in the file; the pair holds the text before the first comma, then
  // the text after it.
  AiRules ai_rules;
  // The form depends on the mode: mode 1 keeps only the part before the comma, while mode 3 keeps
  // the whole value, as in "100200301001,upper".
  Texts alarm_rules;
  Lines tail;  // lines from the parse line on
};

// Mode 1 reads from ini/unicom, takes both sections and writes one "first:" line per AI entry.
// Mode 3 reads from ini/mobile, leaves the AI table empty and writes "here 1" instead. INI and
// YAML differ only in the path shown on the parse line.
const ExampleCase kExampleCases[] = {
    {"IniMode1",
     1,
     "ini/unicom/pmx4410tq.ini",
     kExampleIni,
     {{"Ua", {"100200301", "Ua"}}, {"Ub", {"100200302", "Ub"}}},
     {{"Ua_high", "100200301001"}},
     {"parse ini/yaml filename:./ini/unicom/pmx4410tq.ini", "AI 1",
      "first:Ua second:100200301 name:Ua", "first:Ub second:100200302 name:Ub"}},
    {"IniMode3",
     3,
     "ini/mobile/pmx4410tq.ini",
     kExampleIni,
     {},
     {{"Ua_high", "100200301001,upper"}},
     {"parse ini/yaml filename:./ini/mobile/pmx4410tq.ini", "AI 1", "here 1"}},
    {"YamlMode1",
     1,
     "ini/unicom/pmx4410tq.yaml",
     kExampleYaml,
     {{"Ua", {"100200301", "Ua"}}, {"Ub", {"100200302", "Ub"}}},
     {{"Ua_high", "100200301001"}},
     {"parse ini/yaml filename:./ini/unicom/pmx4410tq.yaml", "AI 1",
      "first:Ua second:100200301 name:Ua", "first:Ub second:100200302 name:Ub"}},
    {"YamlMode3",
     3,
     "ini/mobile/pmx4410tq.yaml",
     kExampleYaml,
     {},
     {{"Ua_high", "100200301001,upper"}},
     {"parse ini/yaml filename:./ini/mobile/pmx4410tq.yaml", "AI 1", "here 1"}},
};

// WithParamInterface adds only the parameter access. The test base class already comes in through
// RuleSourcesTest, and deriving from testing::TestWithParam as well would bring in testing::Test a
// second time.
class RuleFileExampleTest : public RuleSourcesTest,
                            public testing::WithParamInterface<ExampleCase> {};

TEST_P(RuleFileExampleTest, LoadsTheSectionsOfTheMode) {
  const ExampleCase& c = GetParam();
  // The file has to be in place before init(), because the rules are read during that call.
  scratch.write(c.file, c.content);

  EXPECT_TRUE(init(mode_settings(c.mode)));

  EXPECT_EQ(device->ai_rules, c.ai_rules);
  EXPECT_EQ(device->alarm_rules, c.alarm_rules);
  // Compares the complete tail, so an additional line or a changed order fails the test just as a
  // wrong line does.
  EXPECT_EQ(lines_from_parse(), c.tail);
  EXPECT_TRUE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, RuleFileExampleTest, testing::ValuesIn(kExampleCases),
                         RowName());

// A row gives one raw value for each section and what mode 1 should make of it.
struct SplitCase {
  const char* name;
  const char* ai_value;
  // Both halves of the AI value are kept, so the expectation is a pair.
  std::pair<std::string, std::string> ai_rule;
  const char* alarm_value;
  // Only the part before the first comma survives in mode 1, so one text is enough.
  std::string alarm_rule;
};

// Without a comma, the whole AI value serves as both identifier and name. "100200301,phase
// A,voltage" is cut once, into "100200301" and "phase A,voltage". A blank after the comma stays
// part of the name, and an empty first part is stored as an empty identifier instead of the entry
// being skipped.
const SplitCase kSplitCases[] = {
    {"NoComma", "100200301", {"100200301", "100200301"}, "100200301001", "100200301001"},
    {"CommaInSecondPart",
     "100200301,phase A,voltage",
     {"100200301", "phase A,voltage"},
     "100200301001,upper,again",
     "100200301001"},
    {"LeadingBlankKept",
     "100200301, phase A",
     {"100200301", " phase A"},
     "100200301001, upper",
     "100200301001"},
    {"EmptyFirstPart", ",Ua", {"", "Ua"}, ",upper", ""},
};

class CommaSplitTest : public RuleSourcesTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(CommaSplitTest, SplitsAtTheFirstComma) {
  const SplitCase& c = GetParam();
  // This file lies directly in ini/, not in a carrier folder, and mode 1 finds it there as well.
  scratch.write("ini/pmx4410tq.ini", std::string("[AI]\nUa=") + c.ai_value +
                                         "\n[ALARM]\nUa_high=" + c.alarm_value + "\n");

  EXPECT_TRUE(init(mode_settings(1)));

  EXPECT_EQ(device->ai_rules, (AiRules{{"Ua", c.ai_rule}}));
  // no
  EXPECT_EQ(device->alarm_rules, (Texts{{"Ua_high", c.alarm_rule}}));
}

INSTANTIATE_TEST_SUITE_P(RuleSources, CommaSplitTest, testing::ValuesIn(kSplitCases), RowName());

// Each settings step replaces the rule tables with what it loads: a rule
// removed from the file stops, and rules of two modes never mix.
TEST_F(RuleSourcesTest, LaterCallsReplaceTheRules) {
  // The first load supplies Ua, Ub and Ua_high, which the second load must replace or drop.
  scratch.write("ini/unicom/pmx4410tq.ini", kExampleIni);
  ASSERT_TRUE(init(mode_settings(1)));

  // The same path is rewritten with Ua changed, Ub gone and Uc new, and with Ua_high replaced by
  // Uc_low. This covers an update, a removal and an addition in a single reload.
  scratch.write(
      "ini/unicom/pmx4410tq.ini",
      "[AI]\nUa=100200309,phase A\nUc=100200303,Uc\n[ALARM]\nUc_low=100200303002,lower\n");
  ASSERT_TRUE(init(mode_settings(1)));

  // Comparing whole maps also catches leftovers: a load that merged into the old table would still
  // hold Ub here.
  EXPECT_EQ(device->ai_rules,
            (AiRules{{"Ua", {"100200309", "phase A"}}, {"Uc", {"100200303", "Uc"}}}));
  EXPECT_EQ(device->alarm_rules, (Texts{{"Uc_low", "100200303002"}}));
  // The search takes the first parse line in init_lines, so this comparison relies on init_lines
  // holding the output of the latest init() only.
  EXPECT_EQ(lines_from_parse(),
            (Lines{"parse ini/yaml filename:./ini/unicom/pmx4410tq.ini", "AI 1",
                   "first:Ua second:100200309 name:phase A", "first:Uc second:100200303 name:Uc"}));

  // Mode 3 after mode 1: only the mode-3 rules.
  scratch.write("ini/mobile/pmx4410tq.ini", kExampleIni);
  // The mode-1 file still exists, but mode 3 reads ini/mobile. Its rules replace the mode-1 ones,
  // and the AI table, which mode 3 does not fill, has to end up empty.
  ASSERT_TRUE(init(mode_settings(3, R"("thresholdSetting": {"A": {"SignalName": "Ua"}})")));
  EXPECT_TRUE(device->ai_rules.empty());
  EXPECT_EQ(device->alarm_rules, (Texts{{"Ua_high", "100200301001,upper"}}));
  EXPECT_EQ(device->signal_names, (Texts{{"A", "Ua"}}));

  // Mode 5, then a mode without rules and no file: nothing is left over.
  ASSERT_TRUE(init(mode_settings(5, R"("thresholdSetting": {"r": {"ID": "1", "SignalName": "Ua",
                                        "UpValue": 2, "UpReconverValue": 1, "UpAlarmLevel": 1}})")));
  // Mode 5 takes its limits from the settings text, so the ALARM rule and the signal name left by
  // mode 3 must both be gone, although rule files are still on disk.
  EXPECT_TRUE(device->alarm_rules.empty());
  EXPECT_TRUE(device->signal_names.empty());
  EXPECT_TRUE(device->signal_descriptors.empty());
  EXPECT_EQ(device->up_limits.size(), 1u);
  // With the whole folder removed, mode 2 has no file to read. The step must still succeed and
  // must also clear the limit that mode 5 loaded.
  std::filesystem::remove_all(scratch.path() / "ini");
  ASSERT_TRUE(init(mode_settings(2)));
  expect_no_rules();
  EXPECT_TRUE(device->up_limits.empty());
}

// A round after a second settings step with fewer rules reports exactly the
// new rules.
TEST_F(RuleSourcesTest, RoundAfterAReloadEvaluatesOnlyTheNewRules) {
  // The first load brings in rules for Ua and Ub; Ua is the one that must no longer be evaluated
  // after the reload.
  scratch.write("ini/unicom/pmx4410tq.ini", kExampleIni);
  ASSERT_TRUE(init(mode_settings(1)));
  // The ALARM section carries the dummy entry x=1 because mode 1 requires it, and the INI reader
  // drops a section without entries. Without that line init() would throw ptree_bad_path.
  scratch.write("ini/unicom/pmx4410tq.ini", "[AI]\nUb=100200302,Ub\n[ALARM]\nx=1\n");
  ASSERT_TRUE(init(mode_settings(1)));
  // Clears what the controller double has recorded so far, so that the counts below cover the
  // round alone.
  controller->clear();
  FakeMeter meter;
  // Has to equal the slave address that mode_settings() puts into the settings, or the simulated
  // meter and the device would be using different addresses.
  meter.slave = 7;
  meter.set_pair(366, 2300000);
  meter.set_pair(368, 2310000);

  run_round(meter);
  // Exactly one send_sp call is required before the rule checks are examined; the ASSERT stops the
  // test if the round did not get that far.
  ASSERT_EQ(controller->send_sp_calls.size(), 1u);

  // Calls with an empty text are left out, and the rest keep their order. One leftover check for
  // Ua would make the list longer than the expected single "Ub".
  std::vector<std::string> rule_checks;
  for (const auto& call : controller->threshold_calls)
    if (!call.text.empty()) rule_checks.push_back(call.text);
  EXPECT_EQ(rule_checks, std::vector<std::string>{"Ub"});
}

// Modes other than 1 and 3, for which a rule file is read and checked but yields no rules.
struct OtherModeCase {
  const char* name;
  int mode;
  const char* file;
};

// Mode 2 has its own folder, ini/telecom. Modes 5, 4 and 0 look in ini/unicom, the folder mode 1
// uses.
const OtherModeCase kOtherModeCases[] = {
    {"Mode2", 2, "ini/telecom/pmx4410tq.ini"},
    {"Mode5", 5, "ini/unicom/pmx4410tq.ini"},
    {"Mode4", 4, "ini/unicom/pmx4410tq.ini"},
    {"Mode0", 0, "ini/unicom/pmx4410tq.ini"},
};

class OtherModeTest : public RuleSourcesTest, public testing::WithParamInterface<OtherModeCase> {};

// The "AI 1" line shows that the file was found and read, yet both tables stay empty. No further
// line follows, and the step carries on to the transport settings.
TEST_P(OtherModeTest, ValidFileGivesNothing) {
  const OtherModeCase& c = GetParam();
  scratch.write(c.file, kExampleIni);

  EXPECT_TRUE(init(mode_settings(c.mode)));

  expect_no_rules();
  EXPECT_EQ(lines_from_parse(),
            (Lines{"parse ini/yaml filename:./" + std::string(c.file), "AI 1"}));
  EXPECT_TRUE(transport_applied());
}

// Reading comes before the choice by mode, so a broken file stops even a mode that would have
// taken nothing from it.
TEST_P(OtherModeTest, RejectedFileStillEndsTheSettingsStep) {
  const OtherModeCase& c = GetParam();
  // The repeated key Ua in one section is what makes the INI reader throw.
  scratch.write(c.file, "[AI]\nUa=100200301,Ua\nUa=100200302,Ub\n");

  // The reader's exception passes out of init() unchanged. The transport part comes later in the
  // same step, so it is not reached, which the last check confirms.
  EXPECT_THROW(init(mode_settings(c.mode)), boost::property_tree::ini_parser_error);

  expect_no_rules();
  EXPECT_FALSE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, OtherModeTest, testing::ValuesIn(kOtherModeCases), RowName());

// Rows for INI files that the reader refuses; each expects the same outcome, so no expected values
// are needed.
struct RejectedCase {
  const char* name;
  int mode;
  const char* file;
  const char* content;
};

// The reader rejects the whole file before any entry is taken.
const RejectedCase kRejectedIniCases[] = {
    {"Mode1LineWithoutEquals", 1, "ini/unicom/pmx4410tq.ini",
     "[AI]\nUa=100200301,Ua\nUb 100200302\n[ALARM]\nUa_high=100200301001,upper\n"},
    {"Mode1DuplicateKey", 1, "ini/unicom/pmx4410tq.ini",
     "[AI]\nUa=100200301,Ua\n[ALARM]\nUa_high=1,upper\nUa_high=2,upper\n"},
    {"Mode3DuplicateKey", 3, "ini/mobile/pmx4410tq.ini",
     "[ALARM]\nUa_high=100200301001,upper\nUa_high=100200301002,lower\n"},
    {"Mode5LineWithoutEquals", 5, "ini/unicom/pmx4410tq.ini", "[AI]\nUa\n"},
};

// Covers modes 1, 3 and 5, with faults in either section.
class RejectedIniTest : public RuleSourcesTest, public testing::WithParamInterface<RejectedCase> {};

// In some rows the fault comes after valid entries, such as the repeated Ua_high behind a good
// [AI] section. Those earlier entries must not reach the device.
TEST_P(RejectedIniTest, ReaderErrorLeavesTheSettingsStep) {
  const RejectedCase& c = GetParam();
  scratch.write(c.file, c.content);

  EXPECT_THROW(init(mode_settings(c.mode)), boost::property_tree::ini_parser_error);

  expect_no_rules();
  EXPECT_FALSE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, RejectedIniTest, testing::ValuesIn(kRejectedIniCases),
                         RowName());

// A rule file that is not a regular file, or is too big, is refused at once
// with one line naming it: a FIFO must not hold the settings step, and a huge
// file is not parsed.
TEST_F(RuleSourcesTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  // ASSERT_EQ returns from the lambda only, not from the test, and this is possible because the
  // lambda returns void. A failed mkfifo is still recorded as a failure.
  const auto make_fifo = [](const std::filesystem::path& p) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const auto make_dir = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
  };
  // The stream is a temporary, so the file is closed at the end of its statement and has its final
  // contents before it is resized. Growing it to one byte past the limit tests the boundary
  // without writing all that data out.
  const auto make_huge = [](const std::filesystem::path& p) {
    std::ofstream(p) << "[AI]\n";
    std::filesystem::resize_file(p, unidata::kMaxRuleFileBytes + 1);
  };
  const struct {
    const char* name;
    const char* file;
    // The three makers are lambdas of different types; std::function lets one table column hold
    // them all.
    std::function<void(const std::filesystem::path&)> make;
    const char* problem;
  } cases[] = {
      {"fifo ini", "ini/unicom/pmx4410tq.ini", make_fifo, "not a regular file"},
      {"fifo yaml", "ini/unicom/pmx4410tq.yaml", make_fifo, "not a regular file"},
      {"directory ini", "ini/unicom/pmx4410tq.ini", make_dir, "not a regular file"},
      {"directory yaml", "ini/unicom/pmx4410tq.yaml", make_dir, "not a regular file"},
      {"huge ini", "ini/unicom/pmx4410tq.ini", make_huge, "larger than 16 MiB"},
      {"huge yaml", "ini/unicom/pmx4410tq.yaml", make_huge, "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse paths: "directory ini" would otherwise meet the FIFO of "fifo ini". Removing the
    // folder also keeps an INI file from an earlier case from lying beside the YAML file under
    // test.
    std::filesystem::remove_all(scratch.path() / "ini");
    // Neither mkfifo nor ofstream creates parent folders, so this one must exist first.
    std::filesystem::create_directories(scratch.path() / "ini/unicom");
    c.make(scratch.path() / c.file);
    std::string message;
    try {
      init(mode_settings(1));
      // Reached only when init() returns normally. The message then stays empty and the comparison
      // below fails too.
      ADD_FAILURE() << "the settings step went on";
    } catch (const std::exception& e) {
      message = e.what();
    }
    // The complete text is compared, for example "./ini/unicom/pmx4410tq.ini: not a regular file",
    // so the path must appear just as the step opened it.
    EXPECT_EQ(message, "./" + std::string(c.file) + ": " + c.problem);
    expect_no_rules();
    EXPECT_FALSE(transport_applied());
  }
}

// A row pairs a faulty YAML file with the position and the word its error message must give.
struct YamlFaultCase {
  const char* name;
  int mode;
  const char* file;
  const char* content;
  const char* where;  // "<path>:<line>: " at the start of the message
  const char* names;  // a word the message must contain, or empty
};

// Every fault sits on the third line of its file. For a repeated key or section, the line reported
// is that of the second occurrence, not the first. The last row uses mode 2, which loads no rules,
// and its file is still checked.
const YamlFaultCase kYamlFaultCases[] = {
    {"SyntaxError", 1, "ini/unicom/pmx4410tq.yaml",
     "AI:\n  Ua: 100200301,Ua\n  Ub: 100200302: Ub\nALARM:\n  Ua_high: 100200301001,upper\n",
     "./ini/unicom/pmx4410tq.yaml:3: ", ""},
    {"DuplicateKey", 1, "ini/unicom/pmx4410tq.yaml",
     "AI:\n  Ua: 100200301,Ua\n  Ua: 100200302,Ub\nALARM:\n  Ua_high: 100200301001,upper\n",
     "./ini/unicom/pmx4410tq.yaml:3: ", "Ua"},
    {"DuplicateSection", 3, "ini/mobile/pmx4410tq.yaml",
     "ALARM:\n  Ua_high: 100200301001,upper\nALARM:\n  Ua_low: 100200301002,lower\n",
     "./ini/mobile/pmx4410tq.yaml:3: ", "ALARM"},
    {"ValueNotScalar", 1, "ini/unicom/pmx4410tq.yaml",
     "AI:\n  Ua: 100200301,Ua\n  Ub: [100200302, Ub]\nALARM:\n  Ua_high: 100200301001\n",
     "./ini/unicom/pmx4410tq.yaml:3: ", "Ub"},
    {"SectionNotMapping", 3, "ini/mobile/pmx4410tq.yaml",
     "AI:\n  Ua: 100200301,Ua\nALARM: [Ua_high]\n", "./ini/mobile/pmx4410tq.yaml:3: ", "ALARM"},
    {"FaultInModeThatLoadsNothing", 2, "ini/telecom/pmx4410tq.yaml", "AI:\n  Ua: 1\n  Ua: 2\n",
     "./ini/telecom/pmx4410tq.yaml:3: ", "Ua"},
};

class YamlFaultTest : public RuleSourcesTest, public testing::WithParamInterface<YamlFaultCase> {};

TEST_P(YamlFaultTest, ErrorNamesFileAndLine) {
  const YamlFaultCase& c = GetParam();
  scratch.write(c.file, c.content);

  // Stays empty if nothing is thrown, so the prefix check further down fails as well.
  std::string message;
  try {
    init(mode_settings(c.mode));
    ADD_FAILURE() << "no error";
  } catch (const boost::property_tree::ptree_error& e) {
    // ptree_error derives from std::runtime_error, so its handler has to come first; in the other
    // order the general handler would take it and this distinction would be lost. YAML faults must
    // not surface as property tree errors.
    ADD_FAILURE() << "a property tree error: " << e.what();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }

  // rfind at position 0 is a starts-with test: path and line have to open the message. The message
  // is printed when the check fails.
  EXPECT_EQ(message.rfind(c.where, 0), 0u) << message;
  // Searching for an empty word succeeds at position 0, so the SyntaxError row places no demand on
  // the wording.
  EXPECT_NE(message.find(c.names), std::string::npos) << message;
  expect_no_rules();
  EXPECT_FALSE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, YamlFaultTest, testing::ValuesIn(kYamlFaultCases), RowName());

// Rows for files that parse correctly but lack a section their mode needs.
struct MissingSectionCase {
  const char* name;
  int mode;
  const char* file;
  const char* content;
};

// Mode 1 needs both sections, mode 3 only ALARM. A YAML section with no value counts as absent,
// like an empty INI section, and an empty YAML file fails in the same way.
const MissingSectionCase kMissingSectionCases[] = {
    {"IniMode1NoAlarmAfterAiStored", 1, "ini/unicom/pmx4410tq.ini", "[AI]\nUa=100200301,Ua\n"},
    // The INI reader leaves a section without entries out.
    {"IniMode1EmptyAlarm", 1, "ini/unicom/pmx4410tq.ini", "[AI]\nUa=100200301,Ua\n[ALARM]\n"},
    {"IniMode1NoAi", 1, "ini/unicom/pmx4410tq.ini", "[ALARM]\nUa_high=100200301001,upper\n"},
    {"IniMode3NoAlarm", 3, "ini/mobile/pmx4410tq.ini", "[AI]\nUa=100200301,Ua\n"},
    {"YamlMode1NoAlarmAfterAiStored", 1, "ini/unicom/pmx4410tq.yaml", "AI:\n  Ua: 100200301,Ua\n"},
    {"YamlMode1EmptyAlarm", 1, "ini/unicom/pmx4410tq.yaml", "AI:\n  Ua: 100200301,Ua\nALARM:\n"},
    {"YamlMode3NoAlarm", 3, "ini/mobile/pmx4410tq.yaml", "AI:\n  Ua: 100200301,Ua\n"},
    {"YamlMode3EmptyFile", 3, "ini/mobile/pmx4410tq.yaml", ""},
};

// Unlike the rejected-file suites, this one starts with rules already loaded, to show that a
// failed step leaves them untouched.
class MissingSectionTest : public RuleSourcesTest,
                           public testing::WithParamInterface<MissingSectionCase> {};

TEST_P(MissingSectionTest, BadPathEndsTheSettingsStep) {
  const MissingSectionCase& c = GetParam();
  // Rules in force from an earlier step.
  scratch.write("ini/1.ini", "[AI]\nIa=100200304,Ia\n[ALARM]\nIa_high=100200304001,upper\n");
  // Slave address 3 is used on purpose. With 7, transport_applied() would already be true from
  // this first step and could not show whether the second one reached the transport.
  ASSERT_TRUE(init(R"({"appSetting": {"b_mode": 1}, "modbusSetting": {"slave_address": 3}})"));
  // Copies, not references: they must keep the old contents while the second init() works on the
  // device's tables.
  const AiRules ai_before = device->ai_rules;
  const Texts alarm_before = device->alarm_rules;
  // Makes sure that there is something to preserve; comparing two empty tables later would prove
  // nothing.
  ASSERT_EQ(ai_before.size(), 1u);
  // Takes the first file away so that the row's own file is the one left to read.
  std::filesystem::remove(scratch.path() / "ini/1.ini");
  scratch.write(c.file, c.content);
  // A name that a mode-3 load would put into signal_names, so the table staying empty shows that
  // this part was not reached.
  const std::string thresholds =
      "\"thresholdSetting\": {\"100200301001\": {\"SignalName\": \"Ua\"}}";

  // Looking up an absent section throws ptree_bad_path. In the rows with a valid AI section and no
  // ALARM, this happens after the AI entries have been read.
  EXPECT_THROW(init(mode_settings(c.mode, thresholds)), boost::property_tree::ptree_bad_path);

  // Entries read before the error do not reach the rules in force either.
  EXPECT_EQ(device->ai_rules, ai_before);
  // Both tables must survive together; keeping one old table beside one new table would mix two
  // rule sets.
  EXPECT_EQ(device->alarm_rules, alarm_before);
  EXPECT_TRUE(device->signal_names.empty());  // the threshold settings were not reached
  EXPECT_FALSE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, MissingSectionTest, testing::ValuesIn(kMissingSectionCases),
                         RowName());

// --- "thresholdSetting", mode 3 -------------------------------------------

TEST_F(RuleSourcesTest, Mode3ExampleWritesItsLinesAndFillsNamesAndDescriptors) {
  // Runs a complete mode-3 load with a rule file and two threshold members, one complete and one
  // without NMAlarmID.
  scratch.write("ini/mobile/pmx4410tq.ini", kExampleIni);
  // Set before loading so that the listing line has something to show: "level:2 value:250.5" for
  // this identifier, against zeros for the second one, which has no entry yet.
  device->alarm_levels["100200301001"] = 2;
  device->alarm_values["100200301001"] = 250.5f;

  // The mode is given as the text "3" here and works like the number. The second argument, 12,
  // returns in the lines as "AI 12" and "12 NMAlarmID is missing".
  EXPECT_TRUE(init(R"({
    "appSetting": { "b_mode": "3" },
    "modbusSetting": { "slave_address": 7 },
    "thresholdSetting": {
      "100200301001": { "SignalName": "Ua", "NMAlarmID": 7, "ID": 100200301, "SignalNumber": 1 },
      "100200301002": { "SignalName": "Ua", "ID": 100200301, "SignalNumber": 1 }
    }
  })",
                   12));

  // Each member produces a "here" line, then one line for each absent field, then its listing
  // line. An absent field does not stop the member from loading.
  EXPECT_EQ(lines_from_parse(), (Lines{"parse ini/yaml filename:./ini/mobile/pmx4410tq.ini",
                                       "AI 12", "here 1", "here 2", "here 100200301001",
                                       "mobile:100200301001:7;100200301;1; level:2 value:250.5",
                                       "here 100200301002", "12 NMAlarmID is missing",
                                       "mobile:100200301002:;100200301;1; level:0 value:0"}));
  EXPECT_EQ(device->alarm_rules, (Texts{{"Ua_high", "100200301001,upper"}}));
  EXPECT_EQ(device->signal_names, (Texts{{"100200301001", "Ua"}, {"100200301002", "Ua"}}));
  // A descriptor is NMAlarmID, ID and SignalNumber, each followed by a semicolon: 7, 100200301 and
  // 1 give "7;100200301;1;". An absent NMAlarmID leaves its place empty but keeps the semicolon,
  // so the later fields do not shift.
  EXPECT_EQ(device->signal_descriptors,
            (Texts{{"100200301001", "7;100200301;1;"}, {"100200301002", ";100200301;1;"}}));
  // The listing line entered the second identifier into both host tables.
  EXPECT_EQ(device->alarm_levels,
            (std::map<std::string, int>{{"100200301001", 2}, {"100200301002", 0}}));
  // The count has to be checked before the value: operator[] on the next line would insert a zero
  // itself and hide an entry that was never made.
  EXPECT_EQ(device->alarm_values.count("100200301002"), 1u);
  EXPECT_EQ(device->alarm_values["100200301002"], 0.0f);
  EXPECT_TRUE(transport_applied());
}

// Each settings step brings its own names and descriptors: the rounds after it
// read them, never those of the tables it replaced, and an identifier it left
// out is entered again, empty, by the next round.
TEST_F(RuleSourcesTest, Mode3RoundsReadTheTablesOfTheLatestSettingsStep) {
  // The rule file stays the same for all steps, so the one ALARM rule, for identifier
  // 100200301001, is in force throughout while its name and descriptor change.
  scratch.write("ini/mobile/pmx4410tq.ini", kExampleIni);
  device->alarm_levels["100200301001"] = 2;
  device->alarm_values["100200301001"] = -1.0f;  // every reading is above it
  // Wraps one threshold member in a complete mode-3 settings text.
  const auto settings = [](const std::string& member) {
    return mode_settings(3, "\"thresholdSetting\": {" + member + "}");
  };
  // The expected values describe the round that follows each load: the caption and start of the
  // detail text passed to the controller, and the names table afterwards. The third step omits
  // 100200301001, so its caption is empty and the round adds an empty name beside the newly loaded
  // "Ub".
  const struct {
    std::string settings;
    const char* caption;
    const char* descriptor;
    Texts names;
  } steps[] = {
      {settings(
           R"("100200301001": {"SignalName": "Ua", "NMAlarmID": 7, "ID": 1, "SignalNumber": 1})"),
       "Ua", "7;1;1;", Texts{{"100200301001", "Ua"}}},
      {settings(
           R"("100200301001": {"SignalName": "Phase A", "NMAlarmID": 8, "ID": 2, "SignalNumber": 3})"),
       "Phase A", "8;2;3;", Texts{{"100200301001", "Phase A"}}},
      {settings(
           R"("100200301002": {"SignalName": "Ub", "NMAlarmID": 9, "ID": 4, "SignalNumber": 5})"),
       "", "", Texts{{"100200301001", ""}, {"100200301002", "Ub"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.settings);
    ASSERT_TRUE(init(step.settings));
    // Drops the calls recorded up to here, so index 0 below belongs to this step's round.
    controller->clear();
    // RoundDone is called directly, so no simulated meter is needed to evaluate the rules.
    capture_lines([&] { device->RoundDone(); });
    ASSERT_EQ(controller->threshold_bool_calls.size(), 1u);
    const auto& call = controller->threshold_bool_calls[0];
    EXPECT_EQ(call.id, "100200301001");
    EXPECT_EQ(call.caption, step.caption);
    // Only the beginning is compared, since more text may follow the descriptor. In the third step
    // the expected prefix is empty, so this line then accepts any detail.
    EXPECT_EQ(call.detail.rfind(step.descriptor, 0), 0u) << call.detail;
    EXPECT_TRUE(call.active);
    EXPECT_EQ(device->signal_names, step.names);
  }
}

// Rules entered into the table between rounds are walked from the next round.
TEST_F(RuleSourcesTest, Mode3RulesEnteredBetweenRoundsAreWalked) {
  // The file provides one rule, Ua_high, and the settings have no thresholdSetting: the walk needs
  // only the ALARM table.
  scratch.write("ini/mobile/pmx4410tq.ini", kExampleIni);
  ASSERT_TRUE(init(mode_settings(3)));
  // Runs one round and keeps only its "dataName:" lines, cut before " level:" so that readings and
  // levels do not affect the comparison.
  const auto walked = [&] {
    Lines out;
    for (const std::string& line : capture_lines([&] { device->RoundDone(); }))
      if (line.rfind("dataName:", 0) == 0) out.push_back(line.substr(0, line.find(" level:")));
    return out;
  };
  // The key "Ua_high" shows up as dataName "Ua", while the identifier and comparison come from the
  // two halves of the value.
  EXPECT_EQ(walked(), (Lines{"dataName:Ua alarmId:100200301001 alarmComp:upper"}));
  // The value must have the form a mode-3 load stores, identifier, comma and comparison, because
  // the round splits it again.
  device->alarm_rules["Ia_low"] = "100200304001,lower";
  device->alarm_rules.erase("Ua_high");
  // The added rule appears and the erased one is gone, with no settings step in between.
  EXPECT_EQ(walked(), (Lines{"dataName:Ia alarmId:100200304001 alarmComp:lower"}));
}

// A row holds a thresholdSetting value and the lines, names and descriptors it should produce in
// mode 3.
struct Mode3Case {
  const char* name;
  const char* thresholds;  // the "thresholdSetting" member, or nullptr for none
  Lines lines;             // after the parse line
  Texts names;
  Texts descriptors;
};

// Absent and null are alike: "here 2" is not written. Any other value gets that far, but an array
// or a text is then refused with one line. A member that is plain text is announced and passed
// over, while an empty object still yields the descriptor ";;;". Numbers and booleans are taken as
// text, so "x", 1.5 and true give "x;1.5;true;". Key "10" comes before "b", whatever their order
// in the JSON.
const Mode3Case kMode3Cases[] = {
    {"Absent", nullptr, {"here 1"}, {}, {}},
    {"Null", "null", {"here 1"}, {}, {}},
    {"MemberIsText",
     R"({"100200301001": "Ua"})",
     {"here 1", "here 2", "here 100200301001"},
     {},
     {}},
    {"MemberIsEmptyObject",
     R"({"100200301001": {}})",
     {"here 1", "here 2", "here 100200301001", "12 NMAlarmID is missing", "12 ID is missing",
      "12 SignalNumber is missing", "mobile:100200301001:;;; level:0 value:0"},
     {},
     {{"100200301001", ";;;"}}},
    {"ValuesTakenAsText",
     R"({"9": {"SignalName": 5, "NMAlarmID": "x", "ID": 1.5, "SignalNumber": true}})",
     {"here 1", "here 2", "here 9", "mobile:9:x;1.5;true; level:0 value:0"},
     {{"9", "5"}},
     {{"9", "x;1.5;true;"}}},
    {"MembersInByteOrder",
     R"({"b": {"SignalName": "B"}, "10": {"SignalName": "T"}})",
     {"here 1", "here 2", "here 10", "12 NMAlarmID is missing", "12 ID is missing",
      "12 SignalNumber is missing", "mobile:10:;;; level:0 value:0", "here b",
      "12 NMAlarmID is missing", "12 ID is missing", "12 SignalNumber is missing",
      "mobile:b:;;; level:0 value:0"},
     {{"10", "T"}, {"b", "B"}},
     {{"10", ";;;"}, {"b", ";;;"}}},
    {"ArrayIsNotAnObject",
     R"([{"SignalName": "Ua"}])",
     {"here 1", "here 2", "thresholdSetting of 12 is not a JSON object; nothing loaded"},
     {},
     {}},
    {"TextIsNotAnObject",
     R"("100200301001")",
     {"here 1", "here 2", "thresholdSetting of 12 is not a JSON object; nothing loaded"},
     {},
     {}},
};

class Mode3ThresholdTest : public RuleSourcesTest, public testing::WithParamInterface<Mode3Case> {};

TEST_P(Mode3ThresholdTest, LoadsWhatTheMembersHold) {
  const Mode3Case& c = GetParam();
  // nullptr leaves the member out altogether, whereas the text "null" writes it with a JSON null;
  // the two rows test different input.
  const std::string extra =
      c.thresholds == nullptr ? "" : std::string("\"thresholdSetting\": ") + c.thresholds;

  EXPECT_TRUE(init(mode_settings(3, extra), 12));

  // No rule file is written in this suite, so the parse line ends right after the colon and no
  // "AI" line follows it.
  Lines expected{"parse ini/yaml filename:"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(lines_from_parse(), expected);
  EXPECT_EQ(device->signal_names, c.names);
  EXPECT_EQ(device->signal_descriptors, c.descriptors);
  EXPECT_TRUE(transport_applied());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, Mode3ThresholdTest, testing::ValuesIn(kMode3Cases),
                         RowName());

TEST_F(RuleSourcesTest, Mode3HoldsTheNamesAndDescriptorsOfTheLatestCallOnly) {
  // The first call fills both tables under the key A.
  ASSERT_TRUE(init(
      mode_settings(3, R"("thresholdSetting": {"A": {"SignalName": "Ua", "NMAlarmID": 1, "ID": 2,
                                      "SignalNumber": 3}})")));
  // B has no SignalName. The names table must therefore end up empty, without A left over,
  // although B's descriptor is stored.
  ASSERT_TRUE(init(mode_settings(3, R"("thresholdSetting": {"B": {"NMAlarmID": 4, "ID": 5,
                                      "SignalNumber": 6}})")));
  EXPECT_TRUE(device->signal_names.empty());
  EXPECT_EQ(device->signal_descriptors, (Texts{{"B", "4;5;6;"}}));

  // Settings without any thresholdSetting clear both tables as well.
  ASSERT_TRUE(init(mode_settings(3)));
  EXPECT_TRUE(device->signal_names.empty());
  EXPECT_TRUE(device->signal_descriptors.empty());
}

// --- "thresholdSetting", mode 5 -------------------------------------------

class Mode5ThresholdTest : public RuleSourcesTest {
 protected:
  // Entries a load must throw away.
  void stale_tables() {
    // Fills all four limit tables, so a load that only added entries would leave "stale" behind.
    // The tuple holds identifier, limit, recovery value, a flag and level; the flag is true here,
    // while freshly loaded entries carry false.
    for (Limits* table :
         {&device->up_limits, &device->up2_limits, &device->low_limits, &device->low2_limits}) {
      (*table)["stale"] = unidata::LimitTuple("1", 1.0f, 1.0f, true, 1);
    }
  }
};

TEST_F(Mode5ThresholdTest, ExampleGivesItsTuplesAndWritesNoLines) {
  stale_tables();

  // The upper group is given as numbers and the lower group as texts, and both must convert to the
  // same kinds of value.
  EXPECT_TRUE(init(R"({
    "appSetting": { "b_mode": 5 },
    "modbusSetting": { "slave_address": 7 },
    "thresholdSetting": {
      "r1": { "ID": "100200301", "SignalName": "Ua",
              "UpValue": 253, "UpReconverValue": 250, "UpAlarmLevel": 2,
              "LowValue": "187", "LowReconverValue": "190", "LowAlarmLevel": "2" }
    }
  })"));

  // Entries are keyed by SignalName, not by the member name "r1". The identifier is the ID with a
  // group suffix: "100200301" gives "100200301001" for the upper limit and "100200301003" for the
  // lower one.
  EXPECT_EQ(device->up_limits, (Limits{{"Ua", {"100200301001", 253.0f, 250.0f, false, 2}}}));
  EXPECT_EQ(device->low_limits, (Limits{{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}}}));
  EXPECT_TRUE(device->up2_limits.empty());
  EXPECT_TRUE(device->low2_limits.empty());
  // Only the parse line, without a path because no file exists: unlike mode 3, mode 5 writes no
  // line per member.
  EXPECT_EQ(lines_from_parse(), (Lines{"parse ini/yaml filename:"}));
  EXPECT_TRUE(transport_applied());
}

// A row lists the complete expected contents of all four tables, so an empty map is also a demand.
struct Mode5Case {
  const char* name;
  const char* thresholds;  // the "thresholdSetting" member, or nullptr for none
  Limits up;
  Limits up2;
  Limits low;
  Limits low2;
};

// The suffixes are 001 for Up, 002 for Up2, 003 for Low and 004 for Low2. A group is stored only
// if value, recovery and level are all usable: an empty level or an absent recovery value drops
// that group and keeps the others. Text converts by its leading number, so "250x" is 250 and
// "high" is 0. If two members share a SignalName, the later replaces only the groups it has: "b"
// takes over Up while Low stays from "a".
const Mode5Case kMode5Cases[] = {
    {"Absent", nullptr, {}, {}, {}, {}},
    {"NotAnObject",
     R"([{"ID": "1", "SignalName": "Ua", "UpValue": 1, "UpReconverValue": 1,
                         "UpAlarmLevel": 1}])",
     {},
     {},
     {},
     {}},
    {"AllFourGroups",
     R"({"m": {"ID": 100200301, "SignalName": "Ua",
               "UpValue": "253.5", "UpReconverValue": 250, "UpAlarmLevel": "-1",
               "Up2Value": 260, "Up2ReconverValue": 255, "Up2AlarmLevel": 3,
               "LowValue": 187, "LowReconverValue": 190, "LowAlarmLevel": 2,
               "Low2Value": 170, "Low2ReconverValue": 175, "Low2AlarmLevel": 4}})",
     {{"Ua", {"100200301001", 253.5f, 250.0f, false, -1}}},
     {{"Ua", {"100200301002", 260.0f, 255.0f, false, 3}}},
     {{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}}},
     {{"Ua", {"100200301004", 170.0f, 175.0f, false, 4}}}},
    {"EmptyLevelTextDropsOnlyItsGroup",
     R"({"m": {"ID": "100200301", "SignalName": "Ua",
               "UpValue": 253, "UpReconverValue": 250, "UpAlarmLevel": "",
               "LowValue": 187, "LowReconverValue": 190, "LowAlarmLevel": 2}})",
     {},
     {},
     {{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}}},
     {}},
    {"MissingRecoveryDropsOnlyItsGroup",
     R"({"m": {"ID": "100200301", "SignalName": "Ua",
               "UpValue": 253, "UpAlarmLevel": 2,
               "LowValue": 187, "LowReconverValue": 190, "LowAlarmLevel": 2}})",
     {},
     {},
     {{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}}},
     {}},
    {"LettersOnlyValueIsZero",
     R"({"m": {"ID": "100200301", "SignalName": "Ua",
               "UpValue": "high", "UpReconverValue": "250x", "UpAlarmLevel": "two"}})",
     {{"Ua", {"100200301001", 0.0f, 250.0f, false, 0}}},
     {},
     {},
     {}},
    {"LaterMemberWinsGroupByGroup",
     R"({"a": {"ID": "100200301", "SignalName": "Ua",
               "UpValue": 253, "UpReconverValue": 250, "UpAlarmLevel": 2,
               "LowValue": 187, "LowReconverValue": 190, "LowAlarmLevel": 2},
         "b": {"ID": "100200309", "SignalName": "Ua",
               "UpValue": 260, "UpReconverValue": 255, "UpAlarmLevel": 3}})",
     {{"Ua", {"100200309001", 260.0f, 255.0f, false, 3}}},
     {},
     {{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}}},
     {}},
    {"MembersWithoutIdOrNameSkipped",
     R"({"noid": {"SignalName": "Ua", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
         "emptyid": {"ID": "", "SignalName": "Ua",
                     "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
         "noname": {"ID": "1", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
         "emptyname": {"ID": "1", "SignalName": "",
                       "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
         "text": "Ua"})",
     {},
     {},
     {},
     {}},
};

// Takes stale_tables() from Mode5ThresholdTest and adds the row parameter.
class Mode5CaseTest : public Mode5ThresholdTest, public testing::WithParamInterface<Mode5Case> {};

TEST_P(Mode5CaseTest, TablesHoldExactlyWhatThisLoadGives) {
  const Mode5Case& c = GetParam();
  // Runs before init(), so the rows that expect empty tables really test clearing and not just an
  // untouched device.
  stale_tables();
  const std::string extra =
      c.thresholds == nullptr ? "" : std::string("\"thresholdSetting\": ") + c.thresholds;

  EXPECT_TRUE(init(mode_settings(5, extra)));

  EXPECT_EQ(device->up_limits, c.up);
  EXPECT_EQ(device->up2_limits, c.up2);
  EXPECT_EQ(device->low_limits, c.low);
  EXPECT_EQ(device->low2_limits, c.low2);
}

INSTANTIATE_TEST_SUITE_P(RuleSources, Mode5CaseTest, testing::ValuesIn(kMode5Cases), RowName());

// --- The shipped examples -------------------------------------------------

struct ShippedCase {
  // A row ties one example settings file to the rule file it should lead to and to the tables that
  // result.
  const char* name;
  const char* settings;
  // The path as it appears on the parse line, not a path for the test to open.
  const char* rule_file;
  AiRules ai_rules;
  Texts alarm_rules;
  Texts names;
  Texts descriptors;
  // Only Up and Low have columns; the test requires the Up2 and Low2 tables to be empty for every
  // row.
  Limits up;
  Limits low;
};

// These expectations mirror the contents of the examples folder, so editing an example means
// editing its row here. In the mode-5 row, each phase has the same limits and only the identifiers
// differ.
const ShippedCase kShippedCases[] = {
    {"Mode1",
     "mode1.json",
     "./ini/unicom/pmx4410tq.ini",
     {{"Uc", {"100200303", "Uc"}}},
     {{"Ua_high", "100200301001"}},
     {},
     {},
     {},
     {}},
    {"Mode2", "mode2.json", "./ini/telecom/pmx4410tq.ini", {}, {}, {}, {}, {}, {}},
    {"Mode3",
     "mode3.json",
     "./ini/mobile/pmx4410tq.yaml",
     {},
     {{"Ua_high", "100200301001,upper"},
      {"Ua_low", "100200301002,lower"},
      {"Uc_low", "100200303002,lower"}},
     {{"100200301001", "Ua"}, {"100200301002", "Ua"}, {"100200303002", "Uc"}},
     {{"100200301001", "7;100200301;1;"},
      {"100200301002", "8;100200301;1;"},
      {"100200303002", "9;100200303;1;"}},
     {},
     {}},
    {"Mode5",
     "mode5.json",
     "./ini/unicom/pmx4410tq.ini",
     {},
     {},
     {},
     {},
     {{"Ua", {"100200301001", 253.0f, 250.0f, false, 2}},
      {"Ub", {"100200302001", 253.0f, 250.0f, false, 2}},
      {"Uc", {"100200303001", 253.0f, 250.0f, false, 2}}},
     {{"Ua", {"100200301003", 187.0f, 190.0f, false, 2}},
      {"Ub", {"100200302003", 187.0f, 190.0f, false, 2}},
      {"Uc", {"100200303003", 187.0f, 190.0f, false, 2}}}},
};

class ShippedExampleTest : public RuleSourcesTest,
                           public testing::WithParamInterface<ShippedCase> {};

TEST_P(ShippedExampleTest, LoadsFromTheExamplesFolder) {
  const ShippedCase& c = GetParam();
  // The whole tree is copied, so each row has the rule files of all the modes available and the
  // settings must select the right one. Without the recursive option the carrier subfolders would
  // not be copied.
  std::filesystem::copy(examples_dir() / "ini", scratch.path() / "ini",
                        std::filesystem::copy_options::recursive);

  EXPECT_TRUE(init(read_text(examples_dir() / "settings" / c.settings)));

  // at(0) throws on an empty list, so an absent parse line ends in a reported failure instead of
  // an invalid access. Later lines are not compared in this test.
  EXPECT_EQ(lines_from_parse().at(0), std::string("parse ini/yaml filename:") + c.rule_file);
  EXPECT_EQ(device->ai_rules, c.ai_rules);
  EXPECT_EQ(device->alarm_rules, c.alarm_rules);
  EXPECT_EQ(device->signal_names, c.names);
  EXPECT_EQ(device->signal_descriptors, c.descriptors);
  EXPECT_EQ(device->up_limits, c.up);
  EXPECT_EQ(device->low_limits, c.low);
  EXPECT_TRUE(device->up2_limits.empty());
  EXPECT_TRUE(device->low2_limits.empty());
}

INSTANTIATE_TEST_SUITE_P(RuleSources, ShippedExampleTest, testing::ValuesIn(kShippedCases),
                         RowName());

}  // namespace
}  // namespace testing_support
