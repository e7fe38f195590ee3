// The order a scan tries line settings and addresses in, and what narrows it.
#include "scan/scan_plan.h"

#include "scan/line_scan.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bench_host {
namespace {

std::vector<std::string> texts(const std::vector<LineSetting>& settings) {
  std::vector<std::string> out;
  for (const LineSetting& s : settings) out.push_back(line_setting_text(s));
  return out;
}

TEST(ScanPlan, LikeliestLineSettingsFirst) {
  const std::vector<std::string> all = texts(scan_line_settings({}));
  // Eight speeds with four formats each: 8N1, 8E1, 8O1 and 8N2.
  ASSERT_EQ(all.size(), 32u);
  const std::vector<std::string> first{"9600 8N1", "9600 8E1", "9600 8O1", "9600 8N2", "19200 8N1"};
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5), first);
  std::vector<std::string> speeds;
  // The formats of one speed stand together, so each fourth entry is the first of the next speed.
  for (std::size_t i = 0; i < all.size(); i += 4) speeds.push_back(all[i]);
  EXPECT_EQ(speeds, (std::vector<std::string>{"9600 8N1", "19200 8N1", "4800 8N1", "2400 8N1",
                                              "38400 8N1", "57600 8N1", "115200 8N1", "1200 8N1"}));
  // Limits filter the list without dictating the order of formats: even parity is named first
  // here, yet 8N1 still leads. ParityNone lets both stop bit counts through, which gives three
  // formats for each speed.
  EXPECT_EQ(texts(scan_line_settings({{19200, 1200}, {ParityEven, ParityNone}, {}})),
            (std::vector<std::string>{"19200 8N1", "19200 8E1", "19200 8N2", "1200 8N1", "1200 8E1",
                                      "1200 8N2"}));
}

TEST(ScanPlan, QuickPassOverTenAddressesAtEverySettingThenTheRest) {
  const std::vector<ScanTry> plan = scan_plan({});
  // Each of the 32 settings meets each address from 1 to 247 once, 7904 tries in all. The quick
  // pass takes the first 320, and the remaining 237 addresses at 32 settings make up the other
  // 7584.
  ASSERT_EQ(plan.size(), 32u * 247u);
  const auto at = [&](std::size_t i) {
    return line_setting_text(plan[i].line) + " slave " + std::to_string(plan[i].slave);
  };
  EXPECT_EQ(at(0), "9600 8N1 slave 1");
  EXPECT_EQ(at(9), "9600 8N1 slave 10");
  EXPECT_EQ(at(10), "9600 8E1 slave 1");
  EXPECT_EQ(at(32 * 10 - 1), "1200 8N2 slave 10");
  EXPECT_EQ(at(32 * 10), "9600 8N1 slave 11");
  // The second pass starts at index 320 with slave 11, so slave 247 at the same setting is 236
  // places further on.
  EXPECT_EQ(at(32 * 10 + 236), "9600 8N1 slave 247");
  EXPECT_EQ(at(plan.size() - 1), "1200 8N2 slave 247");

  ScanLimits narrow;
  narrow.bauds = {19200};
  narrow.parities = {ParityNone};
  // Given out of order on purpose. Slaves 2 and 5 fall within the quick pass and are tried at both
  // settings before slave 200 is tried at all; within a pass they run upwards.
  narrow.addresses = {200, 5, 2};
  std::vector<std::string> tries;
  for (const ScanTry& t : scan_plan(narrow))
    tries.push_back(line_setting_text(t.line) + " slave " + std::to_string(t.slave));
  EXPECT_EQ(tries, (std::vector<std::string>{"19200 8N1 slave 2", "19200 8N1 slave 5",
                                             "19200 8N2 slave 2", "19200 8N2 slave 5",
                                             "19200 8N1 slave 200", "19200 8N2 slave 200"}));
}

// Through a gateway its serial side is fixed: each address once, the quick
// pass first.
TEST(ScanPlan, ThroughAGatewayEachAddressOnce) {
  ScanLimits gateway;
  gateway.gateway = true;
  const std::vector<ScanTry> plan = scan_plan(gateway);
  ASSERT_EQ(plan.size(), 247u);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // With a single line the two passes join without a gap, 1 to 10 and then 11 to 247, so the
    // address is simply the index plus one.
    EXPECT_EQ(plan[i].slave, static_cast<int>(i) + 1);
    EXPECT_EQ(line_setting_text(plan[i].line), "gateway");
  }
}

TEST(ScanPlan, AddressLists) {
  // The 2 is already covered by 1-3 and is dropped. The first mention decides the place: the list
  // is not sorted, as the 9 ahead of 1 and 2 below shows.
  EXPECT_EQ(parse_address_list({"1-3,7,2"}), (std::vector<int>{1, 2, 3, 7}));
  EXPECT_EQ(parse_address_list({"247"}), std::vector<int>{247});
  // Commas, spaces and separate arguments alike.
  EXPECT_EQ(parse_address_list({"9, 1-2", "5"}), (std::vector<int>{9, 1, 2, 5}));
  // A trailing comma is accepted only because another argument follows; "1," alone is among the
  // refusals below.
  EXPECT_EQ(parse_address_list({"4,", "6"}), (std::vector<int>{4, 6}));
  for (const char* bad :
       {"", " ", "0", "248", "1-", "-3", "3-1", "1,,2", ",1", "1,", "a", "1-2-3", "99999", "0x10"})
    EXPECT_THROW(parse_address_list({bad}), std::invalid_argument) << '"' << bad << '"';
}

// A try waits for the reply of its own block: the 44 registers at 366 take
// 101 characters with the request, 117 ms at 9600 8E1, and must not time out
// where the identification's 4 registers would.
TEST(ScanTryTimeout, CoversTheWireTimeOfTheBlockAsked) {
  const LineSetting line{9600, ParityEven, 1, false};
  // Eleven bits go over the wire for each character: start, eight data bits, parity and stop. At
  // 9600 baud that is about 1.146 ms.
  const double character_ms = 11 * 1000.0 / 9600;
  // The request takes 8 characters; the reply takes 5 besides its data and 88 for 44 registers of
  // two bytes. The 101 characters last about 115.7 ms, so the timeout must exceed 165.7 ms.
  EXPECT_GT(scan_try_timeout(line, 44).count(), (8 + 5 + 88) * character_ms + 50);
  // Without a count, the reply is that of 4 registers: 5 characters plus 8 of data. With the
  // request that makes 21 characters, about 24 ms, and a bound of about 74 ms.
  EXPECT_GT(scan_try_timeout(line).count(), (8 + 13) * character_ms + 50);
  EXPECT_LT(scan_try_timeout(line).count(), scan_try_timeout(line, 44).count());
}

}  // namespace
}  // namespace bench_host
