// The wire's view of a line: each frame told once, when it has ended, with
// the verdict its bytes earn against the last request sent.
#include "tracing_link.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_link.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;

// Arrival times below are chosen around this gap: pieces at 2 ms and 3 ms are expected to be told
// as one frame, while bursts at 2 ms and 20 ms are expected as two.
constexpr std::chrono::microseconds kSilence{3646};

struct Told {
  LineEvent::Kind kind;
  std::vector<uint8_t> bytes;
  std::string verdict;
};

// Sends `request`, then receives until `until` from now the way the host's
// loop does, and closes.
std::vector<Told> trace(
    const std::vector<uint8_t>& request,
    const std::vector<std::pair<std::chrono::microseconds, std::vector<uint8_t>>>& arrivals) {
  auto memory = std::make_shared<MemoryLink>();
  std::vector<Told> told;
  // The callback holds a reference to told, so told is declared before the link and outlives it.
  TracingLink link(memory, kSilence, [&](const LineEvent& e) {
    told.push_back({e.kind, e.bytes, e.verdict});
  });
  // Offsets count from the clock as it stands here, not from the previous arrival. Sending on a
  // MemoryLink does not move that clock, so 2 ms means 2 ms after the request.
  for (const auto& [after, bytes] : arrivals) memory->schedule(after, bytes);
  if (!request.empty()) link.send(request.data(), request.size());
  unsigned char buffer[64];
  // Time passes only while a receive waits on the memory link; nothing sleeps. The latest arrival
  // used is at 20 ms, which leaves 180 ms of quiet for the last frame to end.
  const auto end = memory->now() + 200ms;
  while (memory->now() < end) link.receive(buffer, sizeof buffer, std::chrono::milliseconds(10));
  // Closing before the return means that an event raised by the close itself still lands in told.
  link.close();
  return told;
}

std::vector<std::string> verdicts(const std::vector<Told>& told) {
  std::vector<std::string> out;
  for (const Told& t : told) out.push_back(t.verdict);
  return out;
}

TEST(TracingLink, TellsEachFrameWithItsVerdict) {
  const std::vector<uint8_t> request = rtu::read_request(1, 7, 2);
  const std::vector<uint8_t> reply = rtu::read_response(1, {1, 2});
  std::vector<uint8_t> bad = reply;
  // One flipped bit in the last CRC byte leaves address, function and length intact, so only the
  // checksum can give this frame away.
  bad.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    std::vector<std::pair<std::chrono::microseconds, std::vector<uint8_t>>> arrivals;
    std::vector<std::string> verdicts;
  };
  // The reply is 9 bytes: 3 of header, 4 for two registers and 2 of CRC. The split case delivers
  // it as 3 and 6, and the half case stops after 4.
  const Case cases[] = {
      {"reply", request, {{2ms, reply}}, {"request", "ok"}},
      {"reply in bytes close together",
       request,
       {{2ms, {reply.begin(), reply.begin() + 3}}, {3ms, {reply.begin() + 3, reply.end()}}},
       {"request", "ok"}},
      {"noise, then the reply", request, {{2ms, bad}, {20ms, reply}}, {"request", "crc", "ok"}},
      {"exception", request, {{2ms, rtu::exception_response(1, 2)}}, {"request", "exception"}},
      {"half a reply",
       request,
       {{2ms, {reply.begin(), reply.begin() + 4}}},
       {"request", "cut_short"}},
      {"bytes with no request", {}, {{2ms, reply}}, {"unsolicited"}},
  };
  for (const Case& c : cases) {
    const std::vector<Told> told = trace(c.request, c.arrivals);
    EXPECT_EQ(verdicts(told), c.verdicts) << c.name;
  }
  const std::vector<Told> whole = trace(request, {{2ms, reply}});
  // An assert rather than an expect, because the indexing below would run past the end of a
  // shorter vector.
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].bytes, request);
  EXPECT_EQ(whole[1].bytes, reply);
}

TEST(TracingLink, ReadsBackRequestsItCanJudge) {
  modbus_rtu::RegisterRequest write16;
  write16.function = 0x10;
  write16.first = 4300;
  write16.values = {1, 2, 3};
  modbus_rtu::RegisterRequest read4;
  read4.function = 0x04;
  read4.slave = 9;
  read4.first = 366;
  read4.count = 44;
  for (const auto& request : {write16, read4}) {
    const std::vector<uint8_t> frame = modbus_rtu::build_register_request(request);
    modbus_rtu::RegisterRequest parsed;
    ASSERT_TRUE(modbus_rtu::parse_register_request(frame.data(), frame.size(), parsed));
    // Comparing rebuilt bytes covers whatever the frame carries without needing equality on
    // RegisterRequest.
    EXPECT_EQ(modbus_rtu::build_register_request(parsed), frame);
  }
  std::vector<uint8_t> bad = rtu::read_request(1, 7, 4);
  // Byte 6 of this 8-byte frame is the low CRC byte, so the fields before it stay valid.
  bad[6] ^= 1;
  modbus_rtu::RegisterRequest untouched;
  EXPECT_FALSE(modbus_rtu::parse_register_request(bad.data(), bad.size(), untouched));
  // The CRC is right and the length is 8, as for a read request, so the refusal has to come from
  // the function code.
  const std::vector<uint8_t> diagnostics = rtu::with_crc({1, 0x08, 0, 0, 0xA5, 0x37});
  EXPECT_FALSE(
      modbus_rtu::parse_register_request(diagnostics.data(), diagnostics.size(), untouched));
}

}  // namespace
