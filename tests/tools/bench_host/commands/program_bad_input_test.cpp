// Bad input to pmx-host: one line on standard error naming what was wrong and
// nothing else, exit status 2, and no file left behind (the plug-in's log
// included).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Runs pmx-host as a child process on input it must reject, then checks the exit status, both
// output streams and the contents of a scratch directory. Each row of kBadInputs holds a callback
// that prepares files and returns the arguments, and BadInputTest lists the directory between that
// callback and the run, so that only what the program itself leaves behind counts. Two further
// tests cover what names alone cannot show: that a rejected history keeps its bytes, and that a
// locked port leads to the group hint in the commands that open one.
const std::string kGoodSettings = kExamples + "/settings/mode1.json";

struct BadInput {
  // Becomes the last part of the test's name, so it must be unique in the table and hold letters,
  // digits and underscores only.
  const char* name;
  // Prepares the scratch directory and gives the arguments.
  std::function<std::vector<std::string>(const ScratchDir&)> arguments;
  // The error line, with "{dir}" standing for the scratch directory.
  std::string error;
  // With false, the line must still be the last one and end in a newline; only its wording after
  // `error` is left open, for text such as a library's own message.
  bool exact = true;  // else `error` is the start of the line
  // Lines before it: the simulator's own reason why it did not start.
  std::size_t lines_before = 0;
};

// Puts a whole set of run options ahead of the row's own. Both output files are named so that a
// program which got too far before refusing would leave history.db or events.jsonl behind and fail
// the comparison of the directory. Rows that need another --workdir, --history, --events or
// --rounds spell out their arguments instead, so that no option is given twice.
std::vector<std::string> run_with(std::vector<std::string> extra) {
  std::vector<std::string> args{"run",        "--workdir",  kExamples,      "--history",
                                "history.db", "--events",   "events.jsonl", "--rounds",
                                "1",          "--interval", "0.05"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Two meters on one line; the first's settings have a misspelt key, the
// second's are at `second_slave`.
void write_site(const ScratchDir& dir, int second_slave) {
  dir.write("one.json", R"({"appSetting": {"b_mode": 1}, "apSetting": {},
                           "modbusSetting": {"slave_address": 1}})");
  dir.write("two.json", R"({"appSetting": {"b_mode": 1}, "modbusSetting": {"slave_address": )" +
                            std::to_string(second_slave) + "}}");
  // Meter one has address 1, so a `second_slave` of 1 makes the two collide, 999 is refused by the
  // device, and 2 gives a site that gets as far as opening its port. kExamples goes into the JSON
  // as it is, so it must hold no quote or backslash.
  dir.write("site.json", R"({"meters": [
    {"name": "one", "settings": "one.json", "data_id": 1, "workdir": ")" +
                             kExamples + R"("},
    {"name": "two", "settings": "two.json", "data_id": 2, "workdir": ")" +
                             kExamples + R"("}]})");
}

// A failure is recorded without stopping the caller: the callback still returns its arguments, and
// the test fails whatever the program then does.
void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
}

std::string expand(std::string text, const ScratchDir& dir) {
  const std::string tag = "{dir}";
  // The search starts again from the front after each replacement, so the loop ends only as long
  // as the scratch path does not itself contain the tag.
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag))
    text.replace(at, tag.size(), dir.path());
  return text;
}

// The names in a folder and, below it, in its sub-folders.
std::set<std::string> files_under(const std::string& folder, const std::string& prefix = "") {
  std::set<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened counts as an empty one.
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Folders are listed as well as files: a prepared ini/unicom/pmx4410tq.ini gives the three
    // names ini, ini/unicom and ini/unicom/pmx4410tq.ini. An empty folder left by the program
    // therefore shows up too.
    names.insert(prefix + name);
    struct stat info {};
    // lstat does not follow symbolic links, so a link is listed by name but never entered, and one
    // that points to a parent folder cannot make the recursion endless.
    if (::lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      for (const std::string& inner : files_under(folder + "/" + name, prefix + name + "/"))
        names.insert(inner);
  }
  ::closedir(d);
  return names;
}

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, GivesItsErrorLineAloneExitTwoAndLeavesNothingBehind) {
  ScratchDir dir;
  const std::vector<std::string> args = GetParam().arguments(dir);
  // Taken after the callback has written its files and before the program starts; earlier, the
  // prepared input would count as left behind, and later, the program's own files would go
  // unnoticed.
  const std::set<std::string> prepared = files_under(dir.path());
  const ProgramResult result = run_host(args, dir.path());

  EXPECT_EQ(result.status, 2) << result.err;
  const std::string expected = expand(GetParam().error, dir);
  std::size_t line_start = 0;
  // Each turn moves to the character after the next newline: with "why\nerror\n" and one line to
  // skip, find gives 3 and the line starts at 4. When there is no further newline, npos + 1 wraps
  // to 0, so the comparison falls back to the start of the output and substr does not throw.
  for (std::size_t i = 0; i < GetParam().lines_before; ++i)
    line_start = result.err.find('\n', line_start) + 1;
  const std::string line = result.err.substr(line_start);
  if (GetParam().exact) {
    // The whole rest of the output is compared, so a second line after the error fails here as
    // well.
    EXPECT_EQ(line, expected + "\n") << result.err;
  } else {
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(line.rfind(expected, 0), 0u) << result.err;
    // The first newline must also be the last character, so exactly one line was printed. On empty
    // output both sides are npos and this check would hold; the prefix test above is what fails
    // then.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << result.err;
  }
  EXPECT_EQ(result.out, "");
  // The sets hold names and not contents, so a prepared file that was changed in place does not
  // show here; BadHistory compares the bytes for the history.
  EXPECT_EQ(files_under(dir.path()), prepared);
}

// The table is built before main runs, when no scratch directory exists yet, which is why a row
// holds a callback and an error with "{dir}" in it and not finished strings. Some rows copy
// kGoodSettings while the table is being built, so that constant must stay defined above it.
const BadInput kBadInputs[] = {
    {"settings_missing",
     [](const ScratchDir&) {
       return run_with({"--settings", "nosuch.json", "--simulate"});
     },
     "pmx-host: nosuch.json: cannot read: No such file or directory"},
    {"settings_not_json",
     [](const ScratchDir& dir) {
       // The colon is left out on the third line. There the key and its quotes fill columns 3 to
       // 17 and the brace stands in column 19, which is the position the message gives.
       dir.write("bad.json", "{\n  \"appSetting\": {\"b_mode\": 1},\n  \"modbusSetting\" {}\n}\n");
       return run_with({"--settings", "bad.json", "--simulate"});
     },
     "pmx-host: bad.json:3:19: Missing ':' after object member name"},
    {"settings_nested_past_the_readers_limit",
     [](const ScratchDir& dir) {
       // The brackets balance, so the depth alone is what gets the document refused.
       dir.write("deep.json", std::string(5000, '[') + std::string(5000, ']'));
       return run_with({"--settings", "deep.json", "--simulate"});
     },
     "pmx-host: deep.json: invalid JSON: ", false},
    {"settings_a_fifo",
     [](const ScratchDir& dir) {
       // Nobody ever writes to this FIFO. An ordinary blocking open for reading would wait for a
       // writer without end, so the refusal has to come from the kind of file.
       make_fifo(dir.file("fifo.json"));
       return run_with({"--settings", "fifo.json", "--simulate"});
     },
     "pmx-host: fifo.json: cannot read: a FIFO, not a regular file"},
    {"settings_a_device_that_never_ends",
     [](const ScratchDir&) {
       return run_with({"--settings", "/dev/zero", "--simulate"});
     },
     "pmx-host: /dev/zero: cannot read: a character device, not a regular file"},
    {"settings_larger_than_the_limit",
     [](const ScratchDir& dir) {
       // Two bytes over the limit: 16 MiB of spaces after the "{}". Trailing spaces are valid
       // JSON, so nothing but the size can be the reason.
       dir.write("big.json", "{}" + std::string(16 * 1024 * 1024, ' '));
       return run_with({"--settings", "big.json", "--simulate"});
     },
     "pmx-host: big.json: cannot read: larger than 16 MiB"},
    {"settings_with_content_after_a_nul_byte",
     [](const ScratchDir& dir) {
       // The explicit length keeps the bytes behind the NUL, where the constructor that takes only
       // a pointer would stop and leave a valid document. Eighteen characters come before the NUL,
       // hence column 19.
       dir.write("nul.json", std::string("{\"appSetting\": {}}\0{\"more\": 1}", 31));
       return run_with({"--settings", "nul.json", "--simulate"});
     },
     "pmx-host: nul.json:1:19: a NUL byte, which JSON text never holds"},
    {"host_tables_a_fifo",
     [](const ScratchDir& dir) {
       make_fifo(dir.file("tables.json"));
       return run_with({"--settings", kGoodSettings, "--host-tables", "tables.json", "--simulate"});
     },
     "pmx-host: tables.json: cannot read: a FIFO, not a regular file"},
    {"run_events_into_the_history",
     [](const ScratchDir&) {
       // Neither file exists beforehand and none may exist afterwards, so the two names have to be
       // compared before either file is created.
       return std::vector<std::string>{"run",       "--settings", kGoodSettings, "--workdir",
                                       kExamples,   "--simulate", "--rounds",    "1",
                                       "--history", "same.db",    "--events",    "same.db"};
     },
     "pmx-host: same.db: --events must not be the --history file"},
    {"run_trace_into_the_history",
     [](const ScratchDir&) {
       return std::vector<std::string>{"run",       "--settings", kGoodSettings, "--workdir",
                                       kExamples,   "--simulate", "--rounds",    "1",
                                       "--history", "same.db",    "--trace",     "same.db"};
     },
     "pmx-host: same.db: --trace must not be the --history file"},
    {"replay_events_into_the_history_replayed",
     [](const ScratchDir&) {
       // There is no same.db, so the clash must be found before the history is opened; otherwise
       // the error would be the one in replay_history_missing.
       return std::vector<std::string>{"replay",    "--settings", kGoodSettings,
                                       "--workdir", kExamples,    "--history",
                                       "same.db",   "--events",   "same.db"};
     },
     "pmx-host: same.db: --events must not be the history being replayed"},
    {"settings_not_an_object",
     [](const ScratchDir& dir) {
       dir.write("list.json", "[1, 2]");
       return run_with({"--settings", "list.json", "--simulate"});
     },
     "pmx-host: list.json: the document must be a JSON object"},
    {"rule_file_rejected",
     [](const ScratchDir& dir) {
       // The working directory is the scratch directory here, so the program finds this rule file
       // and not the one among the examples. Its third line has no '=', which is the (3) in the
       // message.
       dir.write("ini/unicom/pmx4410tq.ini", "[AI]\nUa=100200301,Ua\nnot a rule\n[ALARM]\n");
       return std::vector<std::string>{"run",      "--settings", kGoodSettings, "--workdir",
                                       dir.path(), "--simulate", "--history",   "history.db"};
     },
     "pmx-host: " + kGoodSettings +
         ": the device's settings step failed in {dir}: ./ini/unicom/pmx4410tq.ini(3): '=' "
         "character not found in line"},
    {"rule_file_without_its_section",
     [](const ScratchDir& dir) {
       // Every line parses this time; what fails is carrier mode 1, which needs entries under
       // [ALARM] as well as under [AI].
       dir.write("ini/unicom/pmx4410tq.ini", "[AI]\nUa=100200301,Ua\n");
       return std::vector<std::string>{"run",      "--settings", kGoodSettings, "--workdir",
                                       dir.path(), "--simulate", "--history",   "history.db"};
     },
     "pmx-host: " + kGoodSettings +
         ": the device's settings step failed in {dir}: ./ini/unicom/pmx4410tq.ini: no section "
         "[ALARM] with entries, which this carrier mode needs"},
    {"transport_setting_refused",
     [](const ScratchDir& dir) {
       dir.write("s.json", R"({"appSetting": {"b_mode": 1}, "modbusSetting": {"parity": "mark"}})");
       return run_with({"--settings", "s.json", "--simulate"});
     },
     "pmx-host: s.json: the device refused its settings: modbusSetting: \"parity\" must be "
     "\"none\", \"even\" or \"odd\", got \"mark\""},
    {"host_tables_unknown_key",
     [](const ScratchDir& dir) {
       dir.write("tables.json", R"({"alarm_levels": {}, "levels": {}})");
       return run_with({"--settings", kGoodSettings, "--host-tables", "tables.json", "--simulate"});
     },
     "pmx-host: tables.json: \"levels\": unknown key (expected alarm_levels, alarm_values, "
     "ao_report_settings)"},
    {"host_tables_wrong_type",
     [](const ScratchDir& dir) {
       dir.write("tables.json", R"({"alarm_levels": {"121230010010": "high"}})");
       return run_with({"--settings", kGoodSettings, "--host-tables", "tables.json", "--simulate"});
     },
     "pmx-host: tables.json: alarm_levels.\"121230010010\": must be a whole number"},
    {"plugin_missing",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings, "--plugin", "nosuch.so", "--simulate"});
     },
     "pmx-host: nosuch.so: cannot load the plug-in: nosuch.so: cannot open shared object file: "
     "No such file or directory"},
    {"plugin_without_entry",
     [](const ScratchDir&) {
       // A real shared library gets past the loading step at which nosuch.so fails, so this row
       // reaches the later check for a plug-in.
       return run_with({"--settings", kGoodSettings, "--plugin", PMX_HOST_LIBRARY, "--simulate"});
     },
     std::string("pmx-host: ") + PMX_HOST_LIBRARY + ": not a device plug-in: ", false},
    {"workdir_missing",
     [](const ScratchDir&) {
       return std::vector<std::string>{"run",         "--settings", kGoodSettings, "--workdir",
                                       "no/such/dir", "--simulate", "--history",   "history.db"};
     },
     "pmx-host: no/such/dir: cannot enter the working directory: No such file or directory"},
    {"port_missing",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings, "--port", "/nonexistent/ttyUSB0"});
     },
     "pmx-host: /nonexistent/ttyUSB0: cannot open the port: ", false},
    {"port_not_a_tty",
     [](const ScratchDir& dir) {
       // The file opens without trouble, so the refusal must come from the check that it is a tty.
       dir.write("plain.txt", "not a tty");
       return run_with({"--settings", kGoodSettings, "--port", "plain.txt"});
     },
     "pmx-host: plain.txt: cannot open the port: plain.txt is not a serial port (not a tty)"},
    {"simulator_refuses_its_scenario",
     [](const ScratchDir& dir) {
       // The simulator itself turns down the empty list of rounds and prints its reason first.
       // Hence the 1 for lines_before, with the host's own line after it compared in full. The
       // expected path puts pmx-meter-sim in the folder of kHost.
       dir.write("scenario.json", R"({"rounds": []})");
       return run_with({"--settings", kGoodSettings, "--simulate", "scenario.json"});
     },
     "pmx-host: " + kHost.substr(0, kHost.rfind('/')) +
         "/pmx-meter-sim: the simulator did not start (exited with status 2)",
     true, 1},
    {"history_not_a_database",
     [](const ScratchDir& dir) {
       // The events file is named although the fault lies in the history: the run must stop before
       // events.jsonl is created.
       dir.write("notes.db", "these are notes, not a database; they must stay as they are\n");
       return std::vector<std::string>{"run",       "--settings", kGoodSettings, "--workdir",
                                       kExamples,   "--simulate", "--rounds",    "1",
                                       "--history", "notes.db",   "--events",    "events.jsonl"};
     },
     "pmx-host: notes.db: not a history database: file is not a database"},
    {"neither_port_nor_simulator",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings});
     },
     "pmx-host: run: give exactly one of --port DEVICE and --simulate [SCENARIO]"},
    {"both_port_and_simulator",
     [](const ScratchDir&) {
       // The device need not exist on the machine running the test, because the pair of options is
       // refused before any port is opened.
       return run_with({"--settings", kGoodSettings, "--port", "/dev/ttyUSB0", "--simulate"});
     },
     "pmx-host: run: give exactly one of --port DEVICE and --simulate [SCENARIO]"},
    {"interval_negative",
     [](const ScratchDir&) {
       return std::vector<std::string>{"run", "--settings", kGoodSettings, "--simulate",
                                       "--interval=-0.5"};
     },
     "pmx-host: --interval: ", false},
    {"pace_without_simulator",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings, "--port", "/dev/ttyUSB0", "--pace"});
     },
     "pmx-host: --pace requires --simulate"},
    {"rounds_zero",
     [](const ScratchDir&) {
       return std::vector<std::string>{"run",        "--settings", kGoodSettings,
                                       "--simulate", "--rounds",   "0"};
     },
     "pmx-host: --rounds: ", false},
    {"data_id_negative",
     [](const ScratchDir&) {
       return std::vector<std::string>{"check", "--settings", kGoodSettings, "--data-id", "-1"};
     },
     "pmx-host: --data-id: ", false},
    {"unknown_option",
     [](const ScratchDir&) {
       return std::vector<std::string>{"check", "--settings", kGoodSettings, "--verbose"};
     },
     "pmx-host: The following argument was not expected: --verbose"},
    {"no_command", [](const ScratchDir&) { return std::vector<std::string>{}; },
     "pmx-host: A subcommand is required"},
    {"misspelt_command", [](const ScratchDir&) { return std::vector<std::string>{"chekc"}; },
     "pmx-host: chekc: did you mean check?"},
    {"misspelt_option",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings, "--simulate", "--intreval", "1"});
     },
     "pmx-host: --intreval: did you mean --interval?"},
    {"plugin_output_unwritable",
     [](const ScratchDir&) {
       return run_with({"--settings", kGoodSettings, "--simulate", "--plugin-output",
                        "no/such/dir/plugin.log"});
     },
     "pmx-host: no/such/dir/plugin.log: cannot open the plug-in's log: No such file or directory "
     "(--plugin-output FILE, - or none)"},
    {"event_log_exists",
     [](const ScratchDir& dir) {
       // Without --force an existing log stops the run, and no history may appear beside it
       // either.
       dir.write("old.jsonl", "{\"event\": \"kept\"}\n");
       return std::vector<std::string>{"run",      "--settings", kGoodSettings, "--workdir",
                                       kExamples,  "--simulate", "--events",    "old.jsonl",
                                       "--rounds", "1"};
     },
     "pmx-host: old.jsonl: the event log exists; give --force to replace it"},
    {"site_meters_share_an_address_one_with_a_lint_finding",
     [](const ScratchDir& dir) {
       // Meter one also has a misspelt section, which the lint would report. The clash of
       // addresses must still be the only line printed, with no finding before it.
       write_site(dir, 1);
       return std::vector<std::string>{"run",       "--site",     "site.json", "--simulate",
                                       "--history", "history.db", "--events",  "events.jsonl"};
     },
     "pmx-host: site.json: meters \"one\" and \"two\" ", false},
    {"site_check_meters_share_an_address",
     [](const ScratchDir& dir) {
       // A check opens no history or event log, but here it is given a plug-in log, and a refused
       // site must not leave that file behind.
       write_site(dir, 1);
       return std::vector<std::string>{"check", "--site", "site.json", "--plugin-output",
                                       "plugin.log"};
     },
     "pmx-host: site.json: meters \"one\" and \"two\" ", false},
    {"site_meter_settings_refused",
     [](const ScratchDir& dir) {
       write_site(dir, 999);
       return std::vector<std::string>{"run", "--site", "site.json", "--simulate"};
     },
     "pmx-host: two.json: the device refused its settings: ", false},
    {"site_port_missing",
     [](const ScratchDir& dir) {
       // Addresses 1 and 2 differ, so the site passes its own checks and the run gets as far as
       // the port.
       write_site(dir, 2);
       return std::vector<std::string>{"run", "--site", "site.json", "--port",
                                       "/nonexistent/ttyUSB0"};
     },
     "pmx-host: /nonexistent/ttyUSB0: cannot open the port: ", false},
    {"replay_history_missing",
     [](const ScratchDir&) {
       return std::vector<std::string>{"replay",     "--settings", kGoodSettings,
                                       "--workdir",  kExamples,    "--history",
                                       "history.db", "--events",   "events.jsonl"};
     },
     "pmx-host: history.db: cannot open the history: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const auto& row) { return std::string(row.param.name); });

// Compares the contents where BadInputTest compares names: opening the file as a database must not
// change a byte of it.
TEST(BadHistory, AFileThatIsNotAHistoryIsLeftExactlyAsItWas) {
  ScratchDir dir;
  const std::string text = "these are notes, not a database; they must stay as they are\n";
  dir.write("notes.db", text);
  const ProgramResult result = run_host({"run", "--settings", kGoodSettings, "--workdir", kExamples,
                                         "--simulate", "--rounds", "1", "--history", "notes.db"},
                                        dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(read_file(dir.file("notes.db")), text);
  // SQLite keeps such a file beside a database in write-ahead mode, so finding one would mean that
  // the notes had been taken for a database.
  EXPECT_FALSE(file_exists(dir.file("notes.db-wal")));
}

// Every command that opens a port says how to get access to it. Root is let
// in anywhere, so as root the program runs as nobody in a user namespace of
// its own.
struct PortCommand {
  const char* name;
  std::vector<std::string> args;  // the port follows
};

class PortAccessHintTest : public testing::TestWithParam<PortCommand> {};

// Makes a port that nobody may open, runs the row's command on it without root's privileges, and
// looks for the hint in the last line of standard error.
TEST_P(PortAccessHintTest, ALockedPortGetsTheHintExitTwo) {
  ScratchDir dir;
  // Others may search the directory, so the refusal comes from the port's own mode and not from
  // the path leading to it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string port = dir.write("ttyLOCKED", "");
  // Mode 0 shuts out the owner too, so the test needs no second user when it does not run as root.
  ASSERT_EQ(::chmod(port.c_str(), 0), 0);
  std::vector<std::string> args = GetParam().args;
  args.push_back(port);
  ProgramResult result;
  if (::geteuid() == 0) {
    const std::string unshare = "/usr/bin/unshare";
    // unshare may be installed while the kernel or a container forbids new user namespaces. The
    // trial run with /bin/true finds that out, and the test is then skipped and not failed.
    if (::access(unshare.c_str(), X_OK) != 0 ||
        run_program(unshare, {"--user", "/bin/true"}, dir.path()).status != 0)
      GTEST_SKIP() << "running as root without user namespaces";
    // The row's arguments become operands of unshare, for example: unshare --user pmx-host read
    // --register 7 --port followed by the path.
    args.insert(args.begin(), {"--user", kHost});
    result = run_program(unshare, args, dir.path());
  } else {
    result = run_host(args, dir.path());
  }

  EXPECT_EQ(result.status, 2) << result.err;
  const std::string line = last_line(result.err);
  EXPECT_EQ(line.rfind("pmx-host: " + port + ": cannot open the port: ", 0), 0u) << line;
  // The group is left out of the comparison, as its name depends on the account that runs the
  // test.
  EXPECT_NE(line.find("Permission denied: add the user to the "), std::string::npos) << line;
}

// Each list has to end in "--port", because the test appends the path as that option's value.
INSTANTIATE_TEST_SUITE_P(
    Commands, PortAccessHintTest,
    testing::Values(
        PortCommand{"run", {"run", "--settings", kGoodSettings, "--rounds", "1", "--port"}},
        PortCommand{"read", {"read", "--register", "7", "--port"}},
        PortCommand{"write", {"write", "--register", "4300", "--value", "1", "--yes", "--port"}},
        PortCommand{"scan", {"scan", "--addresses", "1", "--port"}}),
    [](const testing::TestParamInfo<PortCommand>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bench_host_test
