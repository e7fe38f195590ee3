// Bad input to pmx-meter-sim: it must stop before opening any line, with exit
// status 2, nothing on standard output and one line on standard error that
// names the file, the place in it and the value.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_process.h"

namespace meter_sim_test {
namespace {

// One faulty input and what the error line must contain. With no scenario the row runs on its args
// alone, and any file it needs is named there.
struct BadInput {
  const char* name;
  std::optional<std::string> scenario;  // written to a file passed with --scenario
  std::vector<std::string> args;
  std::vector<std::string> message_parts;  // all in the one error line
  // Spaces appended to the scenario when the test runs: a row's text is built
  // in every test process at start, so a large one would slow them all.
  size_t padding = 0;
};

// Shared by two suites below, one for scenario contents and files, one for command line options.
class MeterSimBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(MeterSimBadInput, ExitsWithStatus2AndOneLineNamingTheCause) {
  const BadInput& input = GetParam();
  // Declared outside the if so that the ScenarioFile lives until the simulator has run.
  std::unique_ptr<ScenarioFile> file;
  std::vector<std::string> args = input.args;
  std::vector<std::string> parts = input.message_parts;
  // The generated path goes both into the arguments and into the expected parts, so each row with
  // a scenario also checks that the message names its file.
  if (input.scenario) {
    // Trailing spaces are valid JSON, so size is the only fault of a padded row: 16 characters of
    // text plus 16 * 1024 * 1024 spaces is 16 bytes over 16 MiB.
    file = std::make_unique<ScenarioFile>(*input.scenario + std::string(input.padding, ' '));
    args.insert(args.end(), {"--scenario", file->path()});
    parts.push_back(file->path());
  }

  const Finished finished = run_simulator(args);

  EXPECT_EQ(finished.status, 2);
  EXPECT_EQ(finished.out, "") << "no pseudo-terminal path for a program that will not serve";
  // An ASSERT, because back() below is undefined on an empty string.
  ASSERT_FALSE(finished.err.empty());
  // One newline in all, and that one at the very end, together mean a single complete line.
  EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
  EXPECT_EQ(finished.err.back(), '\n');
  for (const std::string& part : parts) {
    EXPECT_NE(finished.err.find(part), std::string::npos)
        << "expected \"" << part << "\" in: " << finished.err;
  }
}

// A FIFO that no one writes, made once for the whole test program.
const std::string& fifo_path() {
  // Owns the folder and the FIFO in it; the destructor of the static object removes both at exit.
  // If either cannot be made, path names a file that does not exist, so the AFifo row fails on its
  // message instead of passing unnoticed.
  struct Fifo {
    Fifo() {
      std::string pattern = ::testing::TempDir() + "pmx-sim-fifo-XXXXXX";
      // mkdtemp fills in the X's in place, so pattern holds the real folder name afterwards.
      if (::mkdtemp(pattern.data()) == nullptr) return;
      folder = pattern;
      path = folder + "/scenario.json";
      if (::mkfifo(path.c_str(), 0600) != 0) path = "/nonexistent/fifo";
    }
    ~Fifo() {
      ::unlink(path.c_str());
      ::rmdir(folder.c_str());
    }
    std::string folder;
    std::string path = "/nonexistent/fifo";
  };
  // Made on the first call and kept: the AFifo row calls fifo_path() twice, for the argument and
  // for the expected message, and both must get the same path. Opening a FIFO for reading normally
  // blocks until a writer comes, so a simulator that just opened it would hang here.
  static const Fifo fifo;
  return fifo.path;
}

// A scenario whose second round, on line 3, holds `members`.
std::string round_with(const std::string& members) {
  return "{\"rounds\": [\n  {},\n  {" + members + "}\n]}\n";
}

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

// Rows with less obvious numbers: the NUL row gives its length, 29, because a plain C string would
// end at the NUL (17 characters before it, the NUL, 11 after). 429496.73 A becomes 4294967300 in
// steps of 0.0001 A, just over the 32-bit maximum of 4294967295. Ua fills registers 366 and 367,
// so setting 367 as well clashes, and a fault block cannot start at 367. The raw string "U\na"
// holds a JSON escape, and the message must show it escaped or it would break into two lines. The
// 5000 brackets are balanced, so only their depth is at fault.
INSTANTIATE_TEST_SUITE_P(
    Scenario, MeterSimBadInput,
    ::testing::Values(
        BadInput{"MissingFile",
                 std::nullopt,
                 {"--pty", "--scenario", "/nonexistent/scenario.json"},
                 {"/nonexistent/scenario.json", "cannot read", "No such file"}},
        BadInput{"AFifo",
                 std::nullopt,
                 {"--pty", "--scenario", fifo_path()},
                 {fifo_path(), "a FIFO, not a regular file"}},
        BadInput{"ADeviceThatNeverEnds",
                 std::nullopt,
                 {"--pty", "--scenario", "/dev/zero"},
                 {"/dev/zero", "a character device, not a regular file"}},
        BadInput{"LargerThanTheLimit",
                 "{\"rounds\": [{}]}",
                 {"--pty"},
                 {"larger than 16 MiB"},
                 16 * 1024 * 1024},
        BadInput{"ContentAfterANulByte",
                 std::string("{\"rounds\": [{}]}\n\0{\"more\": 1}", 29),
                 {"--pty"},
                 {"line 2", "a NUL byte"}},
        BadInput{"KeyWithALineBreak",
                 round_with(R"("U\na": 1)"),
                 {"--pty"},
                 {"line 3: rounds[1]:", "unknown key \"U\\na\""}},
        BadInput{"InvalidJson",
                 "{\n  \"rounds\": [\n    {\"Ua\": 230.0,}\n  ]\n}\n",
                 {"--pty"},
                 {"invalid JSON", "line 3"}},
        BadInput{"NestedPastTheReadersLimit",
                 std::string(5000, '[') + std::string(5000, ']'),
                 {"--pty"},
                 {"invalid JSON"}},
        BadInput{
            "DuplicateKey", R"({"rounds": [{"Ua": 230, "Ua": 231}]})", {"--pty"}, {"line 1", "Ua"}},
        BadInput{"UnknownTopLevelKey", R"({"round": [{}]})", {"--pty"}, {"unknown key \"round\""}},
        BadInput{"NoRounds", R"({"rounds": []})", {"--pty"}, {"rounds:", "non-empty"}},
        BadInput{"UnknownRoundKey",
                 round_with(R"("Uaa": 230)"),
                 {"--pty"},
                 {"line 3: rounds[1]:", "unknown key \"Uaa\""}},
        BadInput{"NegativeVoltage",
                 round_with(R"("Uc": -1)"),
                 {"--pty"},
                 {"line 3: rounds[1].Uc:", "-1 is negative"}},
        BadInput{"CurrentTooLarge",
                 round_with(R"("Ib": 429496.73)"),
                 {"--pty"},
                 {"line 3: rounds[1].Ib:", "429496.73", "too large"}},
        BadInput{"VoltageAsText",
                 round_with(R"("Ua": "230")"),
                 {"--pty"},
                 {"line 3: rounds[1].Ua:", "\"230\" is not a number"}},
        BadInput{"RegisterOutsideTheMap",
                 round_with(R"("registers": {"11": 1})"),
                 {"--pty"},
                 {"line 3: rounds[1].registers.11:", "not a register"}},
        BadInput{"RegisterOver16Bits",
                 round_with(R"("registers": {"402": 65536})"),
                 {"--pty"},
                 {"line 3: rounds[1].registers.402:", "65536"}},
        BadInput{"RegisterAlsoSetByPhaseValue",
                 round_with(R"("Ua": 1, "registers": {"367": 1})"),
                 {"--pty"},
                 {"line 3: rounds[1].registers.367:", "phase value"}},
        BadInput{"UnknownFaultKind",
                 round_with(R"("fault": "crcc")"),
                 {"--pty"},
                 {"line 3: rounds[1].fault.kind:", "\"crcc\""}},
        BadInput{"KeyOfAnotherFaultKind",
                 round_with(R"("fault": {"kind": "crc", "delay_ms": 5})"),
                 {"--pty"},
                 {"line 3: rounds[1].fault:", "unknown key \"delay_ms\""}},
        BadInput{"FaultBlockInsideABlock",
                 round_with(R"("fault": {"kind": "crc", "block": 367})"),
                 {"--pty"},
                 {"line 3: rounds[1].fault.block:", "367"}},
        BadInput{"TwoFaultsForOneBlock",
                 round_with(R"("fault": ["crc", "no_reply"])"),
                 {"--pty"},
                 {"line 3: rounds[1].fault[1]:", "block 7"}},
        BadInput{"ExceptionCodeOutOfRange",
                 round_with(R"("fault": {"kind": "exception", "code": 12})"),
                 {"--pty"},
                 {"line 3: rounds[1].fault.code:", "12"}},
        BadInput{"WrongSlaveIsTheMetersOwn",
                 round_with(R"("fault": {"kind": "wrong_slave", "slave": 5})"),
                 {"--pty", "--slave", "5"},
                 {"line 3: rounds[1].fault.slave:", "own address"}},
        BadInput{"CollisionWithTheMetersOwnAddress",
                 round_with(R"("fault": {"kind": "collision", "slave": 5})"),
                 {"--pty", "--slave", "5"},
                 {"line 3: rounds[1].fault.slave:", "own address"}}),
    [](const ::testing::TestParamInfo<BadInput>& row) { return row.param.name; });

// These rows carry no scenario, so the test adds neither --scenario nor a file name to look for.
// Most give --pty so that the option under test is the only mistake; NoLine leaves the arguments
// empty because the missing line is the mistake, and MissingDevice names its line with --device.
// The expected parts are the option and usually its value, so a message that complains about
// something else does not pass.
INSTANTIATE_TEST_SUITE_P(
    Options, MeterSimBadInput,
    ::testing::Values(
        BadInput{"NoLine", std::nullopt, {}, {"--pty or --device"}},
        BadInput{
            "BothLines", std::nullopt, {"--pty", "--device", "/dev/null"}, {"--pty", "--device"}},
        BadInput{"SlaveZero", std::nullopt, {"--pty", "--slave", "0"}, {"--slave", "0"}},
        BadInput{
            "UnknownParity", std::nullopt, {"--pty", "--parity", "mark"}, {"--parity", "mark"}},
        BadInput{"OddBaudRate", std::nullopt, {"--pty", "--baud", "9601"}, {"--baud", "9601"}},
        BadInput{"SevenDataBits",
                 std::nullopt,
                 {"--pty", "--line", "19200,7E1"},
                 {"--line", "19200,7E1"}},
        BadInput{"OddLineSpeed", std::nullopt, {"--pty", "--line", "9601,8N1"}, {"--line", "9601"}},
        BadInput{"LineAndBaud",
                 std::nullopt,
                 {"--pty", "--line", "9600,8N1", "--baud", "9600"},
                 {"--line", "--baud"}},
        BadInput{"MissingDevice",
                 std::nullopt,
                 {"--device", "/nonexistent/ttyS9"},
                 {"/nonexistent/ttyS9"}},
        BadInput{"UnknownOption", std::nullopt, {"--pty", "--verbsoe"}, {"--verbsoe"}}),
    [](const ::testing::TestParamInfo<BadInput>& row) { return row.param.name; });

}  // namespace
}  // namespace meter_sim_test
