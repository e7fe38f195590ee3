// Every shipped example passes the strict lint: its settings, the host tables
// of the same name when there are any, and the rule file the settings find.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

namespace fs = std::filesystem;

// The names of examples/settings/*.json without the extension, in order.
std::vector<std::string> shipped_settings() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(kExamples + "/settings"))
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ShippedExample : public testing::TestWithParam<std::string> {};

TEST_P(ShippedExample, PassesTheStrictCheck) {
  ScratchDir dir;
  std::vector<std::string> args{"check",      "--strict",
                                "--settings", kExamples + "/settings/" + GetParam() + ".json",
                                "--workdir",  kExamples};
  const std::string host_tables = kExamples + "/host_tables/" + GetParam() + ".json";
  if (fs::exists(host_tables)) args.insert(args.end(), {"--host-tables", host_tables});
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nno findings\n"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Examples, ShippedExample, testing::ValuesIn(shipped_settings()),
                         [](const auto& row) {
                           // Test names take letters, digits and underscores only.
                           std::string name = row.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace bench_host_test
