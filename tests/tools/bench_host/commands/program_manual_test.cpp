// The manual page, the completion script and --version come from the same
// option tables as --help: every option --help shows is in them.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> found;
  const std::regex option(R"((^|[ ,])(--[a-z][a-z-]*))");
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
