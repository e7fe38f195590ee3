// The splitter of a heard line: transactions by turn and content, the same
// whatever the chunking, and named faults.
#include "frame_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rtu_frames.h"

namespace {

using modbus_rtu::FrameSplitter;
using modbus_rtu::HeardTransaction;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

struct Chunk {
  Bytes bytes;
  microseconds at;  // arrival of the chunk's last byte
};
using Traffic = std::vector<Chunk>;

const modbus_rtu::ListenTiming kTiming = modbus_rtu::listen_timing(9600, 10, milliseconds(200));

Bytes write_single(uint8_t slave, uint16_t address, uint16_t value) {
  return rtu::with_crc({slave, 0x06, static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value & 0xFF)});
}

Bytes write_multiple(uint8_t slave, uint16_t first, const std::vector<uint16_t>& values) {
  Bytes body{slave,
             0x10,
             static_cast<uint8_t>(first >> 8),
             static_cast<uint8_t>(first & 0xFF),
             0,
             static_cast<uint8_t>(values.size()),
             static_cast<uint8_t>(2 * values.size())};
  for (uint16_t v : values) {
    body.push_back(static_cast<uint8_t>(v >> 8));
    body.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return rtu::with_crc(body);
}

Bytes write_multiple_reply(uint8_t slave, uint16_t first, uint16_t count) {
  return rtu::with_crc({slave, 0x10, static_cast<uint8_t>(first >> 8),
                        static_cast<uint8_t>(first & 0xFF), 0, static_cast<uint8_t>(count)});
}

// "slave fn first count outcome", or "outcome N bytes" for a lone frame.
std::string describe(const HeardTransaction& heard) {
  std::string text;
  if (heard.request) {
    text = std::to_string(heard.request->slave) + " fn" + std::to_string(heard.request->function) +
           " " + std::to_string(heard.request->first) + " " +
           std::to_string(heard.request->register_count()) + " ";
  }
  text += modbus_rtu::outcome_name(heard.outcome);
  if (heard.outcome == HeardTransaction::Outcome::exception)
    text += " " + std::to_string(heard.exception_code);
  if (!heard.request) text += " " + std::to_string(heard.request_bytes.size()) + " bytes";
  return text;
}

std::vector<std::string> split(const Traffic& traffic) {
  FrameSplitter splitter(kTiming);
  std::vector<HeardTransaction> out;
  for (const Chunk& chunk : traffic)
    splitter.feed(chunk.bytes.data(), chunk.bytes.size(), chunk.at, out);
  splitter.finish(out);
  std::vector<std::string> described;
  for (const HeardTransaction& heard : out) described.push_back(describe(heard));
  return described;
}

// Frames on a line: each one a chunk, `gap_ms` of silence before each.
Traffic line_of(const std::vector<std::pair<int, Bytes>>& frames) {
  Traffic traffic;
  microseconds at{0};
  for (const auto& [gap_ms, bytes] : frames) {
    at += milliseconds(gap_ms) + kTiming.character_time * static_cast<long>(bytes.size());
    traffic.push_back({bytes, at});
  }
  return traffic;
}

Bytes corrupted(Bytes frame, std::size_t at) {
  frame[at] ^= 0x40;
  return frame;
}

// A controller's cycle over three meters: one answers, one is dead, one
// answers an exception; then writes, and a line with faults on it.
const Traffic kCycle = line_of({
    {0, rtu::read_request(1, 7, 4)},
    {5, rtu::read_response(1, {1, 2, 3, 4})},
    {20, rtu::read_request(2, 7, 4)},
    {250, rtu::read_request(3, 366, 44)},
    {5, rtu::exception_response(3, 2)},
    {20, write_single(1, 100, 42)},
    {5, write_single(1, 100, 42)},
    {20, write_multiple(1, 200, {1, 2, 3})},
    {5, write_multiple_reply(1, 200, 3)},
    {20, rtu::read_request(1, 4096, 2)},
    {5, corrupted(rtu::read_response(1, {5, 6}), 4)},
    {20, Bytes{0x00, 0xFF, 0x13}},
    {20, rtu::read_request(1, 4144, 2)},
    {5, rtu::read_response(1, {7, 8})},
    {20, rtu::read_response(2, {9})},
});

const std::vector<std::string> kCycleHeard = {
    "1 fn3 7 4 ok",   "2 fn3 7 4 no reply", "3 fn3 366 44 exception 2",
    "1 fn6 100 1 ok", "1 fn16 200 3 ok",    "1 fn3 4096 2 crc",
    "noise 3 bytes",  "1 fn3 4144 2 ok",    "unsolicited 7 bytes",
};

TEST(FrameSplitter, ClassesTransactionsByTurn) {
  EXPECT_EQ(split(kCycle), kCycleHeard);
}

// Adapters hand bytes over in bursts of any size: the transactions must not
// depend on where one burst ends and the next begins.
TEST(FrameSplitter, SameTransactionsWhateverTheChunking) {
  // Each byte arrives one character time after the one before.
  Traffic bytewise;
  for (const Chunk& chunk : kCycle)
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i)
      bytewise.push_back(
          {{chunk.bytes[i]},
           chunk.at - kTiming.character_time * static_cast<long>(chunk.bytes.size() - 1 - i)});
  EXPECT_EQ(split(bytewise), kCycleHeard) << "one byte at a time";

  for (std::size_t c = 0; c < kCycle.size(); ++c) {
    for (std::size_t cut = 1; cut < kCycle[c].bytes.size(); ++cut) {
      Traffic two = kCycle;
      const Bytes& whole = kCycle[c].bytes;
      two[c].bytes.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
      two[c].at -= kTiming.character_time * static_cast<long>(whole.size() - cut);
      two.insert(two.begin() + static_cast<long>(c) + 1,
                 Chunk{Bytes(whole.begin() + static_cast<long>(cut), whole.end()), kCycle[c].at});
      ASSERT_EQ(split(two), kCycleHeard) << "chunk " << c << " split at byte " << cut;
    }
  }

  // Joined with its neighbour: the silence between them is not seen at all.
  // Only the faults a silence names may change, so the clean part is joined.
  const Traffic clean(kCycle.begin(), kCycle.begin() + 9);
  const std::vector<std::string> clean_heard(kCycleHeard.begin(), kCycleHeard.begin() + 5);
  for (std::size_t c = 0; c + 1 < clean.size(); ++c) {
    Traffic joined = clean;
    joined[c].bytes.insert(joined[c].bytes.end(), clean[c + 1].bytes.begin(),
                           clean[c + 1].bytes.end());
    joined[c].at = clean[c + 1].at;
    joined.erase(joined.begin() + static_cast<long>(c) + 1);
    ASSERT_EQ(split(joined), clean_heard) << "chunks " << c << " and " << c + 1 << " joined";
  }
}

TEST(FrameSplitter, NamesFaultsAndResynchronises) {
  struct Case {
    const char* name;
    Traffic traffic;
    std::vector<std::string> heard;
  };
  const Bytes reply = rtu::read_response(1, {1, 2});
  const Case cases[] = {
      {"noise glued to a request is dropped up to it",
       {{Bytes{0x55, 0x03, 0x99}, microseconds(0)},
        {rtu::read_request(1, 7, 4), microseconds(100)}},
       {"noise 3 bytes", "1 fn3 7 4 no reply"}},
      {"a reply cut short by the silence",
       line_of({{0, rtu::read_request(1, 7, 2)},
                {5, Bytes(reply.begin(), reply.begin() + 4)},
                {50, rtu::read_request(1, 7, 2)}}),
       {"1 fn3 7 2 crc", "1 fn3 7 2 no reply"}},
      {"a request with a bad CRC",
       line_of({{0, corrupted(rtu::read_request(1, 7, 2), 3)}}),
       {"crc 8 bytes"}},
      {"a read reply of the wrong length with a good CRC",
       line_of({{0, rtu::read_request(1, 7, 1)}, {5, reply}}),
       {"1 fn3 7 1 bad_length"}},
      {"a write confirmed with another value",
       line_of({{0, write_single(1, 5, 1)}, {5, write_single(1, 5, 2)}}),
       {"1 fn6 5 1 bad_echo"}},
      {"a broadcast write awaits no reply",
       line_of({{0, write_single(0, 5, 1)},
                {20, rtu::read_request(1, 7, 1)},
                {5, rtu::read_response(1, {9})}}),
       {"0 fn6 5 1 broadcast", "1 fn3 7 1 ok"}},
      {"a whole frame of another function",
       line_of({{0, rtu::with_crc({1, 0x2B, 0x0E, 0x01, 0x00})}}),
       {"other 7 bytes"}},
      {"a reply after the time-out is nobody's",
       line_of({{0, rtu::read_request(1, 7, 2)}, {300, reply}}),
       {"1 fn3 7 2 no reply", "unsolicited 9 bytes"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.traffic), c.heard) << c.name;
}

TEST(FrameSplitter, TimesTheReply) {
  FrameSplitter splitter(kTiming);
  std::vector<HeardTransaction> out;
  const Bytes request = rtu::read_request(1, 7, 1);
  const Bytes reply = rtu::read_response(1, {9});
  splitter.feed(request.data(), request.size(), milliseconds(10), out);
  splitter.feed(reply.data(), reply.size(), milliseconds(25), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].request_end, milliseconds(10));
  EXPECT_EQ(out[0].reply_end, milliseconds(25));

  // A quiet line ends the wait for a reply without more bytes.
  splitter.feed(request.data(), request.size(), milliseconds(100), out);
  splitter.quiet(milliseconds(250), out);
  ASSERT_EQ(out.size(), 1u);
  splitter.quiet(milliseconds(301), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].outcome, HeardTransaction::Outcome::no_reply);

  // The wait counts from the request's last byte: a write of 60 registers
  // takes 133 ms on the wire, so its first byte came long before.
  const Bytes long_write = write_multiple(1, 4300, std::vector<uint16_t>(60, 7));
  splitter.feed(long_write.data(), long_write.size(), milliseconds(600), out);
  ASSERT_EQ(out.size(), 2u);
  splitter.quiet(milliseconds(750), out);
  EXPECT_EQ(out.size(), 2u) << "150 ms after the write's last byte";
  splitter.quiet(milliseconds(801), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].request_end - out[2].request_start, microseconds(1042 * 128));
  EXPECT_EQ(out[2].outcome, HeardTransaction::Outcome::no_reply);
}

}  // namespace
