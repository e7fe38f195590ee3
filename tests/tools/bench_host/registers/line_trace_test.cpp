// The line trace of a Modbus TCP link: a frame the link dropped itself (its
// transaction number is an earlier request's) is shown as it was on the wire,
// MBAP header first, with its unit and function read behind the header.
#include "registers/line_trace.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace bench_host {
namespace {

using namespace std::chrono_literals;
using bench_host_test::read_file;
using bench_host_test::ScratchDir;

TEST(LineTrace, AFrameTheGatewayLinkDroppedShowsItsUnitBehindTheMbapHeader) {
  ScratchDir dir;
  const std::string path = dir.file("trace.txt");
  const SerialLink::Clock::time_point start{1h};
  {
    LineTrace trace(path);
    trace.start(start);
    // Transaction 5, unit 1: a read reply of two registers.
    const std::vector<uint8_t> late = {0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x01,
                                       0x03, 0x04, 0x00, 0x01, 0x00, 0x02};
    trace.wire_received(late, start + 12ms, false);
    trace.finish();
  }
  EXPECT_EQ(read_file(path),
            "      12.0 ms -      12.0 ms  recv  slave 1  fn 0x03  "
            "00 05 00 00 00 07 01 03 04 00 01 00 02  late\n");
}

}  // namespace
}  // namespace bench_host
