// The manual page, the completion script and --version come from the same
// option tables as --help: every option --help shows is in them.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <json/value.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> found;
  const std::regex option(R"((^|[ ,])(--[a-z][a-z0-9-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    found.insert((*it)[2]);
  return found;
}

TEST(Manual, EveryOptionOfEveryCommandsHelpIsInTheManualPageAndTheCompletion) {
  ScratchDir dir;
  const ProgramResult man = run_host({"--man-page"}, dir.path());
  const ProgramResult completion = run_host({"--bash-completion"}, dir.path());
  ASSERT_EQ(man.status, 0) << man.err;
  ASSERT_EQ(completion.status, 0) << completion.err;
  // roff writes a hyphen as \-.
  const std::string page = std::regex_replace(man.out, std::regex(R"(\\-)"), "-");
  const struct {
    const char* command;
    const char* an_option;  // one option the command must have
    bool drives_a_device;   // its help ends with the exit statuses
  } commands[] = {
      {"run", "--settings", true}, {"replay", "--settings", true}, {"check", "--settings", true},
      {"history", "--csv", false}, {"report", "--output", false},  {"inspect", "--against", false},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    const ProgramResult help = run_host({c.command, "--help"}, dir.path());
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(page.find(std::string(".SS pmx-host ") + c.command), std::string::npos);
    EXPECT_NE(completion.out.find(c.command), std::string::npos);
    const std::set<std::string> options = long_options(help.out);
    EXPECT_TRUE(options.count(c.an_option));
    for (const std::string& option : options) {
      EXPECT_NE(page.find("\\fB" + option + "\\fR"), std::string::npos) << option;
      EXPECT_NE(completion.out.find(" " + option), std::string::npos) << option;
    }
    // The exit statuses are in --help and the page alike.
    if (c.drives_a_device) {
      EXPECT_NE(help.out.find("3 run: some rounds failed"), std::string::npos);
    }
  }
  EXPECT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
  EXPECT_NE(completion.out.find("complete -o filenames -F _pmx_host pmx-host"), std::string::npos);
}

// Commands that take a file by place show it in their heading; value words
// are the tables' own (N, FILE), never CLI11's validator texts.
TEST(Manual, ThePageNamesEachCommandsArgumentsAndPlainValueWords) {
  ScratchDir dir;
  const ProgramResult man = run_host({"--man-page"}, dir.path());
  ASSERT_EQ(man.status, 0) << man.err;
  const std::string page = std::regex_replace(man.out, std::regex(R"(\\-)"), "-");
  for (const char* heading :
       {".SS pmx-host history \\fIFILE\\fR\n", ".SS pmx-host report \\fIFILE\\fR\n",
        ".SS pmx-host inspect \\fIPLUGIN\\fR\n"})
    EXPECT_NE(page.find(heading), std::string::npos) << heading;
  EXPECT_NE(page.find(".TP\n\\fIFILE\\fR\nThe history (SQLite). Required."), std::string::npos);
  EXPECT_NE(page.find("\\fB--data-id\\fR \\fIN\\fR\n"), std::string::npos);
  for (const char* raw : {"UINT", " in [", ":INT", ":FLOAT"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
}

// Each word a command's completion offers once; the words of --show offered
// after it; file names for a history given by place.
TEST(Manual, TheCompletionOffersEachWordOnceAndTheValuesOfShow) {
  ScratchDir dir;
  const ProgramResult completion = run_host({"--bash-completion"}, dir.path());
  ASSERT_EQ(completion.status, 0) << completion.err;
  const std::regex word_list(R"re(compgen -W "([^"]*)")re");
  int lists = 0;
  for (std::sregex_iterator it(completion.out.begin(), completion.out.end(), word_list), end;
       it != end; ++it, ++lists) {
    std::istringstream words((*it)[1].str());
    std::set<std::string> seen;
    for (std::string word; words >> word;)
      EXPECT_TRUE(seen.insert(word).second) << word << " twice in: " << (*it)[1];
  }
  EXPECT_GT(lists, 6);
  EXPECT_NE(
      completion.out.find("--show) COMPREPLY=($(compgen -W \"rounds alarms outages ledgers\""),
      std::string::npos)
      << completion.out;
  EXPECT_TRUE(
      std::regex_search(completion.out, std::regex(R"(\n    history\) if \[\[ \$cur != -\* \]\]; )"
                                                   R"(then COMPREPLY=\(\$\(compgen -f)")))
      << completion.out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every member of every event a run writes is named in the events table of
// the manual, in the row of its event or, for those every event has, in the
// text above the table.
TEST(Manual, TheEventsTableNamesEveryMemberARunWrites) {
  ScratchDir dir;
  const std::string doc = read_text(std::string(PMX_DOCS_DIR) + "/bench-host.md");
  const std::size_t section = doc.find("\n## Events\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t table = doc.find("\n| `event` |", section);
  ASSERT_NE(table, std::string::npos);
  const std::string intro = doc.substr(section, table - section);
  std::map<std::string, std::string> rows;
  std::istringstream lines(doc.substr(table + 1, doc.find("\n\n", table + 1) - table - 1));
  for (std::string line; std::getline(lines, line);) {
    std::smatch name;
    if (std::regex_search(line, name, std::regex(R"(^\| `([a-z_]+)` \|)"))) rows[name[1]] = line;
  }
  const ProgramResult run =
      run_host({"run", "--settings", kExamples + "/settings/mode5.json", "--workdir", kExamples,
                "--simulate", kExamples + "/scenarios/overvoltage.json", "--rounds", "4",
                "--interval", "0", "--query", "Ua", "Ix", "--events", "events.jsonl"},
               dir.path());
  ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
  std::set<std::string> kinds;
  for (const Json::Value& event : json_lines(read_file(dir.file("events.jsonl")))) {
    const std::string kind = event["event"].asString();
    kinds.insert(kind);
    ASSERT_TRUE(rows.count(kind)) << kind << " has no row";
    for (const std::string& member : event.getMemberNames()) {
      const bool every_event = member == "event" || member == "round" || member == "host_time";
      const std::string name = every_event ? "`\"" + member + "\"`" : "`" + member + "`";
      EXPECT_NE((every_event ? intro : rows[kind]).find(name), std::string::npos)
          << kind << "." << member << (every_event ? " (above the table)" : "");
    }
  }
  EXPECT_TRUE(kinds.count("publish") && kinds.count("query")) << run.err;
}

TEST(Manual, VersionNamesTheProjectVersionAndThePluginsBuildId) {
  ScratchDir dir;
  const ProgramResult result = run_host({"--version"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex(R"(pmx-host \d+\.\d+\.\d+\nplug-in: .*pmx4410tq\.so, build-id [0-9a-f]{16,}\n)")))
      << result.out;
}

}  // namespace
}  // namespace bench_host_test
