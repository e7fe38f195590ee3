// Every file a command reads goes through one guard: a FIFO, a folder, an
// endless device or an oversized file in place of any of them is refused at
// once with one line naming it, exit status 2, and nothing written. A command
// that blocked instead is ended by the test's ctest time-out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "input_file.h"
#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

namespace fs = std::filesystem;

// Kept valid so that a refusal can only concern the planted file. It has to stand above
// kArguments, which copies it during static initialization, and that runs in order of definition
// within a file.
const std::string kGoodSettings = kExamples + "/settings/mode1.json";

// What is planted in place of a file. Opening a FIFO to read blocks until a writer comes, and
// /dev/zero never reaches an end, so a command that simply opened or read either one would hang.
enum class Stand { fifo, folder, endless_device, oversized };

// The text becomes the end of a test's name, where GoogleTest takes only letters, digits and
// underscores; hence "dev_zero" and not the device's path.
const char* stand_name(Stand stand) {
  switch (stand) {
    case Stand::fifo:
      return "fifo";
    case Stand::folder:
      return "folder";
    case Stand::endless_device:
      return "dev_zero";
    case Stand::oversized:
      return "oversized";
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can still
  // warn when a new stand is not handled.
  return "";
}

// One place where one command takes a file. The name starts the test's name, so it must be unique
// in the table and made of letters, digits and underscores.
struct FileArgument {
  const char* name;
  // The command line, "{file}" standing for the file planted in its place.
  std::vector<std::string> args;
  // Where the file is planted, relative to the scratch folder (the working
  // directory of the command, and its --workdir where the rule file is meant).
  std::string file;
  // The size above which it is refused; 0 for an SQLite history (no bound).
  std::size_t bound;
};

// A short simulated run with `extra` appended. With `rules_here` the working directory is the
// scratch folder, so a rule file planted there is the one looked up; otherwise the examples supply
// good rules. The set-up run passes no --events, so an events.jsonl left behind by a refused
// command shows up as a new name in tree().
std::vector<std::string> run_args(std::vector<std::string> extra, bool rules_here = false) {
  std::vector<std::string> args{"run",
                                "--workdir",
                                rules_here ? "." : kExamples,
                                "--simulate",
                                "--rounds",
                                "1",
                                "--interval",
                                "0.05",
                                "--events",
                                "events.jsonl",
                                "--plugin-output",
                                "none"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Like run_args, but the caller must also name the history to replay: "in.db", which the test body
// makes first, or the planted file.
std::vector<std::string> replay_args(std::vector<std::string> extra, bool rules_here = false) {
  std::vector<std::string> args{"replay",   "--workdir",    rules_here ? "." : kExamples,
                                "--events", "events.jsonl", "--plugin-output",
                                "none"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> check_args(std::vector<std::string> extra, bool rules_here = false) {
  std::vector<std::string> args{"check", "--workdir", rules_here ? "." : kExamples};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Both bounds come from the guard's own header, so the oversized cases follow when a limit
// changes.
constexpr std::size_t kParsed = tool_input::kMaxInputBytes;
constexpr std::size_t kPluginBound = tool_input::kMaxPluginFileBytes;
const std::string kIni = "ini/unicom/pmx4410tq.ini";
const std::string kYaml = "ini/pmx4410tq.yaml";

// Rows that pass `true` hold no "{file}": the command finds the planted rule file through
// --workdir alone. Every other row names it in an argument. The databases of run_history and
// replay_history_out are guarded too, although a command would write to them. A new file argument
// needs just a row here.
const FileArgument kArguments[] = {
    {"run_settings", run_args({"--settings", "{file}"}), "settings.json", kParsed},
    {"run_host_tables", run_args({"--settings", kGoodSettings, "--host-tables", "{file}"}),
     "tables.json", kParsed},
    {"run_plugin", run_args({"--settings", kGoodSettings, "--plugin", "{file}"}), "plugin.so",
     kPluginBound},
    {"run_history", run_args({"--settings", kGoodSettings, "--history", "{file}"}), "history.db",
     0},
    {"run_ini_rule_file", run_args({"--settings", kGoodSettings}, true), kIni, kParsed},
    {"run_yaml_rule_file", run_args({"--settings", kGoodSettings}, true), kYaml, kParsed},
    {"replay_settings", replay_args({"--settings", "{file}", "--history", "in.db"}),
     "settings.json", kParsed},
    {"replay_host_tables",
     replay_args({"--settings", kGoodSettings, "--host-tables", "{file}", "--history", "in.db"}),
     "tables.json", kParsed},
    {"replay_plugin",
     replay_args({"--settings", kGoodSettings, "--plugin", "{file}", "--history", "in.db"}),
     "plugin.so", kPluginBound},
    {"replay_history", replay_args({"--settings", kGoodSettings, "--history", "{file}"}),
     "history.db", 0},
    {"replay_history_out",
     replay_args({"--settings", kGoodSettings, "--history", "in.db", "--history-out", "{file}"}),
     "out.db", 0},
    {"replay_ini_rule_file", replay_args({"--settings", kGoodSettings, "--history", "in.db"}, true),
     kIni, kParsed},
    {"check_settings", check_args({"--settings", "{file}"}), "settings.json", kParsed},
    {"check_host_tables", check_args({"--settings", kGoodSettings, "--host-tables", "{file}"}),
     "tables.json", kParsed},
    {"check_plugin", check_args({"--settings", kGoodSettings, "--plugin", "{file}"}), "plugin.so",
     kPluginBound},
    {"check_ini_rule_file", check_args({"--settings", kGoodSettings}, true), kIni, kParsed},
    {"check_yaml_rule_file", check_args({"--settings", kGoodSettings}, true), kYaml, kParsed},
    {"check_site", {"check", "--site", "{file}"}, "site.json", kParsed},
    {"history_file", {"history", "{file}"}, "history.db", 0},
    {"report_history", {"report", "{file}", "-o", "report.html"}, "history.db", 0},
    {"inspect_plugin", {"inspect", "{file}"}, "plugin.so", kPluginBound},
};

struct GuardCase {
  FileArgument argument;
  Stand stand;
};

// Crosses each argument with each stand, leaving out oversized where the bound is 0. The 21 rows
// give 16 * 4 + 5 * 3 = 79 cases.
std::vector<GuardCase> guard_cases() {
  std::vector<GuardCase> cases;
  for (const FileArgument& argument : kArguments)
    for (Stand stand : {Stand::fifo, Stand::folder, Stand::endless_device, Stand::oversized})
      if (stand != Stand::oversized || argument.bound != 0) cases.push_back({argument, stand});
  return cases;
}

// Puts the stand at the argument's path. It returns void because ASSERT_EQ needs that; the
// std::filesystem calls throw on failure, which GoogleTest reports as a failed test.
void plant(const GuardCase& c, const ScratchDir& dir) {
  const fs::path path = dir.file(c.argument.file);
  // The rule files lie in nested folders such as ini/unicom, which a new scratch folder lacks. For
  // a plain name the parent is the scratch folder itself, and the call does nothing.
  fs::create_directories(path.parent_path());
  switch (c.stand) {
    case Stand::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Stand::folder:
      fs::create_directory(path);
      break;
    case Stand::endless_device:
      // A link needs no privilege, while making a device node would. The guard therefore has to
      // judge what the link leads to.
      fs::create_symlink("/dev/zero", path);
      break;
    case Stand::oversized:
      // Sparse: one byte over the bound costs no disk.
      dir.write(c.argument.file, "");
      // The smallest size that must be refused. resize_file works on an existing file, so the
      // empty one is written first.
      fs::resize_file(path, c.argument.bound + 1);
      break;
  }
}

// Relative names of everything below the scratch folder. The set sorts them, so two snapshots
// compare equal whatever order the directory is read in. The walk does not follow links to
// folders.
std::set<std::string> tree(const ScratchDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    names.insert(entry.path().lexically_relative(dir.path()).string());
  return names;
}

class InputGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(InputGuard, RefusesTheFileInOneLineWithExitTwoAndWritesNothing) {
  const GuardCase& c = GetParam();
  ScratchDir dir;
  // A good history where one is read but not under test.
  const ProgramResult made = run_host(
      {"run", "--settings", kGoodSettings, "--workdir", kExamples, "--simulate", "--rounds", "1",
       "--interval", "0.05", "--history", "in.db", "--plugin-output", "none"},
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  plant(c, dir);
  // Taken after the set-up run and the planting, so in.db and the stand belong to the expected
  // state and any further name is the command's doing.
  const std::set<std::string> before = tree(dir);

  std::vector<std::string> args = c.argument.args;
  // Works on a copy, as the parameter is const and shared. The relative name put in resolves
  // because the command runs in the scratch folder, and the error line is expected to hold that
  // same name.
  for (std::string& arg : args)
    if (arg == "{file}") arg = c.argument.file;
  const ProgramResult result = run_host(args, dir.path());

  EXPECT_EQ(result.status, 2) << result.err;
  const std::string line = last_line(result.err);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the whole line.
  EXPECT_EQ(line.rfind("pmx-host: ", 0), 0u) << result.err;
  EXPECT_NE(line.find(c.argument.file), std::string::npos) << result.err;
  EXPECT_EQ(tree(dir), before);
}

// Builds names such as run_settings_fifo, so that a single case can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, InputGuard, testing::ValuesIn(guard_cases()), [](const auto& row) {
  return std::string(row.param.argument.name) + "_" + stand_name(row.param.stand);
});

}  // namespace
}  // namespace bench_host_test
