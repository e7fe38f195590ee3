// Which meters a scan writes settings for and which go into its site file.
#include "scan/scan_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bench_host {
namespace {

// Builds what a scan reports for one address. The default line setting reads as "9600 8N1" in the
// expectations; with model false the device did answer, but with an exception, and does not count
// as a meter.
ScanFinding meter(int slave, LineSetting line = {}, bool model = true) {
  ScanFinding f;
  f.line = line;
  f.slave = slave;
  f.meter_model = model;
  f.answer = model ? "registers" : "exception 2";
  return f;
}

// "4@9600 8N1"
std::vector<std::string> texts(const std::vector<ScanFinding>& findings) {
  std::vector<std::string> out;
  for (const ScanFinding& f : findings)
    out.push_back(std::to_string(f.slave) + "@" + line_setting_text(f.line));
  return out;
}

// The findings in the order they were made, and the three lists expected from them as texts such
// as "4@9600 8N1".
struct FilesCase {
  const char* name;
  std::vector<ScanFinding> found;
  std::vector<std::string> meters, site, left_out;
};

class ScanFilesTest : public testing::TestWithParam<FilesCase> {};

TEST_P(ScanFilesTest, SettingsPerMeterASiteOnlyForTwoOrMoreOnOneLine) {
  // A site holds meters that share one line setting. With slaves 4 and 9 at 9600 8N1 and slave 7
  // at 19200 8E1, all three get settings, 4 and 9 form the site and 7 is left out. When no two
  // meters share a setting there is no site, and then nothing is listed as left out either.
  const ScanFiles files = scan_files(GetParam().found);
  EXPECT_EQ(texts(files.meters), GetParam().meters);
  EXPECT_EQ(texts(files.site), GetParam().site);
  EXPECT_EQ(texts(files.left_out), GetParam().left_out);
}

// Has to stand above the table: namespace-scope objects of one file are initialized from top to
// bottom, and the rows copy this value.
const LineSetting k19200{19200, ParityEven, 1};

// Slave 5 answers without being a meter in the first two rows and must appear in none of the
// lists.
const FilesCase kFilesCases[] = {
    {"one_meter_no_site", {meter(4), meter(5, {}, false)}, {"4@9600 8N1"}, {}, {}},
    {"two_meters_one_site",
     {meter(4), meter(5, {}, false), meter(9)},
     {"4@9600 8N1", "9@9600 8N1"},
     {"4@9600 8N1", "9@9600 8N1"},
     {}},
    // With --all a meter answers at several settings; the first is kept.
    {"a_meter_found_twice_counts_once",
     {meter(4), meter(9), meter(4, {9600, ParityNone, 2})},
     {"4@9600 8N1", "9@9600 8N1"},
     {"4@9600 8N1", "9@9600 8N1"},
     {}},
    {"a_meter_at_another_setting_is_left_out",
     {meter(4), meter(7, k19200), meter(9)},
     {"4@9600 8N1", "7@19200 8E1", "9@9600 8N1"},
     {"4@9600 8N1", "9@9600 8N1"},
     {"7@19200 8E1"}},
    {"two_meters_at_two_settings_no_site",
     {meter(4), meter(7, k19200)},
     {"4@9600 8N1", "7@19200 8E1"},
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanFilesTest, testing::ValuesIn(kFilesCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bench_host
