// Modbus TCP framing: the MBAP header put on an RTU request, and the replies
// found in a gateway's byte stream turned back into RTU frames.
#include "mbap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rtu_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Verdict = mbap::Inspection::Verdict;

TEST(Mbap, ARequestLosesItsCrcAndGainsTheHeader) {
  const Bytes rtu = rtu::read_request(7, 4096, 2);
  EXPECT_EQ(mbap::from_rtu(rtu.data(), rtu.size(), 0x1234),
            (Bytes{0x12, 0x34, 0, 0, 0, 6, 7, 0x03, 0x10, 0x00, 0x00, 0x02}));
  const Bytes too_short{7, 3, 0};
  EXPECT_TRUE(mbap::from_rtu(too_short.data(), too_short.size(), 1).empty());
  const Bytes too_long(257, 0);
  EXPECT_TRUE(mbap::from_rtu(too_long.data(), too_long.size(), 1).empty());
}

TEST(Mbap, AReplyBecomesTheRtuFrameWithItsCrc) {
  const Bytes rtu = rtu::read_response(7, {0x0102, 0x0304});
  Bytes tcp = mbap::from_rtu(rtu.data(), rtu.size(), 9);
  const mbap::Inspection seen = mbap::inspect(tcp.data(), tcp.size());
  ASSERT_EQ(seen.verdict, Verdict::complete);
  EXPECT_EQ(seen.frame_length, tcp.size());
  EXPECT_EQ(seen.transaction, 9);
  EXPECT_EQ(mbap::to_rtu(tcp.data(), seen.frame_length), rtu);

  // Every shorter start of it waits for more; bytes after it are not its own.
  for (std::size_t n = 0; n < tcp.size(); ++n)
    EXPECT_EQ(mbap::inspect(tcp.data(), n).verdict, Verdict::incomplete) << n << " bytes";
  tcp.insert(tcp.end(), {0, 10, 0, 0});
  EXPECT_EQ(mbap::inspect(tcp.data(), tcp.size()).frame_length, tcp.size() - 4);
}

TEST(Mbap, AStreamOutOfStepIsMalformed) {
  const struct {
    const char* name;
    Bytes header;
  } cases[] = {
      {"protocol id 1", {0, 1, 0, 1, 0, 6}},
      {"protocol id 0x0100", {0, 1, 1, 0, 0, 6}},
      {"length 0", {0, 1, 0, 0, 0, 0}},
      {"length 1: a unit and no function", {0, 1, 0, 0, 0, 1}},
      {"length 255: longer than any RTU frame", {0, 1, 0, 0, 0, 255}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mbap::inspect(c.header.data(), c.header.size()).verdict, Verdict::malformed)
        << c.name;
  const Bytes longest{0, 1, 0, 0, 0, 254};
  EXPECT_EQ(mbap::inspect(longest.data(), longest.size()).verdict, Verdict::incomplete);
}

}  // namespace
