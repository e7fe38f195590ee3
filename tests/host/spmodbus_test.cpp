// The master's transaction: what it sends, which responses it hands on, how it
// ends a bad one, and that none of it depends on how the bytes were chunked.
#include "host/spmodbus.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/recording_master.h"
#include "line_pump.h"
#include "support/rtu_frames.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr char kErrorLine[] = "SPModbus get error\n";

std::vector<uint16_t> pattern(int count, uint16_t seed) {
  std::vector<uint16_t> registers;
  for (int i = 0; i < count; ++i) registers.push_back(static_cast<uint16_t>(seed + i * 0x0101));
  return registers;
}

std::string hex4(unsigned int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// The CRC detail the master must give for a frame whose CRC does not match,
// received for the read of 4 registers at 7.
std::string crc_detail(const Bytes& frame) {
  const Bytes body(frame.begin(), frame.end() - 2);
  const unsigned int received =
      frame[frame.size() - 2] | static_cast<unsigned int>(frame[frame.size() - 1]) << 8;
  return "CRC " + hex4(received) + " received, " + hex4(rtu::crc16_bitwise(body)) +
         " computed, in a reply for the read of 4 registers at 7";
}

// All the ways one byte stream is cut into chunks: whole, in two at every
// point, one byte at a time.
std::vector<std::pair<std::string, std::vector<Bytes>>> chunkings(const Bytes& bytes) {
  std::vector<std::pair<std::string, std::vector<Bytes>>> result;
  result.push_back({"whole", {bytes}});
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    result.push_back({"split at " + std::to_string(cut),
                      {Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
                       Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end())}});
  }
  std::vector<Bytes> single;
  for (uint8_t b : bytes) single.push_back({b});
  result.push_back({"byte by byte", single});
  return result;
}

struct ResponseCase {
  std::string name;
  bool request_sent;  // false: the bytes come with nothing outstanding
  int first;
  int count;
  Bytes bytes;
  bool time_out;  // the host's clock passes the deadline after the bytes
  // Expected: the registers handed on, or else exactly one fault of this kind.
  std::vector<uint16_t> registers;
  std::optional<LinkFault> fault_kind;
  std::string fault_detail;
};

ResponseCase good(std::string name, int first, int count) {
  const std::vector<uint16_t> registers = pattern(count, static_cast<uint16_t>(first));
  return {std::move(name), true,      first,        count, rtu::read_response(1, registers),
          false,           registers, std::nullopt, ""};
}

ResponseCase bad(std::string name, int count, Bytes bytes, LinkFault kind, std::string detail) {
  return {std::move(name), true, 7, count, std::move(bytes), false, {}, kind, std::move(detail)};
}

// A frame that may be noise: the response is awaited on, and the time-out
// ends the transaction with the frame's fault.
ResponseCase noise(std::string name, int count, Bytes bytes, LinkFault kind, std::string detail) {
  ResponseCase c = bad(std::move(name), count, std::move(bytes), kind, std::move(detail));
  c.time_out = true;
  return c;
}

std::vector<ResponseCase> response_cases() {
  std::vector<ResponseCase> cases;
  cases.push_back(good("good_4_registers", 7, 4));
  cases.push_back(good("good_44_registers", 366, 44));
  cases.push_back(good("good_1_register", 4096, 1));
  cases.push_back(good("good_125_registers", 0, 125));

  cases.push_back(bad("exception_code_2", 4, rtu::exception_response(1, 2), LinkFault::exception,
                      "exception 2 (illegal data address) from slave 1 for the read of 4 "
                      "registers at 7"));

  cases.push_back(bad("exception_code_undefined", 4, rtu::exception_response(1, 25),
                      LinkFault::exception,
                      "exception 25 from slave 1 for the read of 4 registers at 7"));

  Bytes payload_bit = rtu::read_response(1, pattern(4, 7));
  payload_bit[5] ^= 0x10;
  cases.push_back(
      noise("crc_payload_bit_flipped", 4, payload_bit, LinkFault::crc, crc_detail(payload_bit)));

  Bytes crc_byte = rtu::read_response(1, pattern(4, 7));
  crc_byte.back() ^= 0xFF;
  cases.push_back(noise("crc_byte_flipped", 4, crc_byte, LinkFault::crc, crc_detail(crc_byte)));

  Bytes exception_crc = rtu::exception_response(1, 2);
  exception_crc[3] ^= 0x01;
  cases.push_back(
      noise("exception_with_bad_crc", 4, exception_crc, LinkFault::crc, crc_detail(exception_crc)));

  cases.push_back(bad("wrong_byte_count", 4, rtu::read_response(1, pattern(3, 7)),
                      LinkFault::bad_length,
                      "expected 8 bytes of registers, got 6, from slave 1 for the read of 4 "
                      "registers at 7"));
  Bytes wrong_count_bad_crc = rtu::read_response(1, pattern(3, 7));
  wrong_count_bad_crc.back() ^= 0x01;
  cases.push_back(noise("wrong_byte_count_bad_crc", 4, wrong_count_bad_crc, LinkFault::bad_length,
                        "expected 8 bytes of registers, got 6, from slave 1 for the read of 4 "
                        "registers at 7"));
  cases.push_back(noise("reply_from_another_slave", 4, rtu::read_response(7, pattern(4, 7)),
                        LinkFault::wrong_slave,
                        "reply from slave 7 for the read of 4 registers at 7 to slave 1"));
  cases.push_back(noise("unknown_function_code", 4,
                        rtu::with_crc({0x01, 0x04, 0x08, 0, 1, 0, 2, 0, 3, 0, 4}),
                        LinkFault::bad_function, "function code 0x04"));

  ResponseCase idle = bad("bytes_when_idle", 4, rtu::read_response(1, pattern(4, 7)),
                          LinkFault::unsolicited, "no request outstanding; first byte 0x01");
  idle.request_sent = false;
  cases.push_back(idle);

  const Bytes whole = rtu::read_response(1, pattern(4, 7));
  ResponseCase truncated =
      bad("truncated_then_time_out", 4, Bytes(whole.begin(), whole.end() - 3), LinkFault::timeout,
          "incomplete response to read of 4 registers at 7 within 1000 ms: 10 of 13 bytes");
  truncated.time_out = true;
  cases.push_back(truncated);

  ResponseCase silent = bad("no_response_then_time_out", 44, {}, LinkFault::timeout,
                            "no response to read of 44 registers at 7 within 1000 ms");
  silent.time_out = true;
  cases.push_back(silent);
  return cases;
}

void PrintTo(const ResponseCase& c, std::ostream* os) {
  *os << c.name;
}

class MasterResponseTable : public testing::TestWithParam<ResponseCase> {};

TEST_P(MasterResponseTable, OutcomeDoesNotDependOnTheChunking) {
  const ResponseCase& c = GetParam();
  auto runs = chunkings(c.bytes);
  if (c.bytes.empty()) runs = {{"nothing", {}}};
  for (const auto& [label, chunks] : runs) {
    SCOPED_TRACE(label);
    MasterBench bench;
    ASSERT_TRUE(bench.init_result);
    testing::internal::CaptureStdout();
    if (c.request_sent) {
      EXPECT_TRUE(bench.master.modbus_read_registers(c.first, c.count));
    }
    int delivered = 0;
    for (const Bytes& chunk : chunks) delivered += bench.master.feed(chunk);
    if (c.time_out) {
      EXPECT_FALSE(bench.master.check_response_timeout(bench.link->clock));
      EXPECT_TRUE(bench.controller->link_error_calls.empty()) << "nothing ends before the deadline";
      EXPECT_TRUE(bench.reach_deadline());
    }
    // Whatever happened, nothing is left to time out: one fault is reported once.
    EXPECT_FALSE(bench.master.check_response_timeout(bench.link->clock + 2h));
    const std::string output = testing::internal::GetCapturedStdout();
    const auto& errors = bench.controller->link_error_calls;

    if (!c.fault_kind) {
      EXPECT_EQ(delivered, 1);
      ASSERT_EQ(bench.master.payloads.size(), 1u);
      EXPECT_EQ(bench.master.payloads[0].table, SPModbus::tab_holding_registers);
      EXPECT_EQ(bench.master.payloads[0].length, static_cast<unsigned long>(c.count));
      EXPECT_EQ(bench.master.payloads[0].registers, c.registers);
      EXPECT_TRUE(errors.empty()) << errors.front().kind << ": " << errors.front().detail;
      EXPECT_EQ(bench.master.error_calls, 0);
      EXPECT_EQ(output, "");
    } else {
      EXPECT_EQ(delivered, 0);
      EXPECT_TRUE(bench.master.payloads.empty());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, c.fault_kind);
      EXPECT_EQ(errors[0].detail, c.fault_detail);
      EXPECT_EQ(errors[0].device, &bench.master);
      EXPECT_EQ(bench.master.error_calls, 1);
      EXPECT_EQ(output, kErrorLine);
    }
    EXPECT_FALSE(bench.master.transaction_pending());
    EXPECT_EQ(bench.master.line_settling(), c.fault_kind.has_value());

    // Resynchronisation: after a fault the next request waits for a quiet
    // line, then it and its response go through.
    const std::size_t sent = bench.link->sent.size();
    ASSERT_TRUE(bench.master.modbus_read_registers(10, 2));
    EXPECT_TRUE(bench.master.transaction_pending());
    if (c.fault_kind) {
      EXPECT_EQ(bench.link->sent.size(), sent) << "held while the line settles";
      EXPECT_FALSE(bench.reach_deadline());
    }
    ASSERT_EQ(bench.link->sent.size(), sent + 1);
    EXPECT_EQ(bench.link->discard_count, 0);
    EXPECT_EQ(bench.master.feed(rtu::read_response(1, {0x1111, 0x2222})), 1);
    ASSERT_FALSE(bench.master.payloads.empty());
    EXPECT_EQ(bench.master.payloads.back().registers, (std::vector<uint16_t>{0x1111, 0x2222}));
    EXPECT_EQ(errors.size(), c.fault_kind ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, MasterResponseTable, testing::ValuesIn(response_cases()),
                         [](const testing::TestParamInfo<ResponseCase>& row) {
                           return row.param.name;
                         });

struct RefusedRequest {
  const char* name;
  int first;
  int count;
};

TEST(MasterRequest, RefusesCountsAndRangesOutsideTheRegisterSpace) {
  const RefusedRequest refused[] = {
      {"count 0", 7, 0},
      {"count 126", 7, 126},
      {"count -1", 7, -1},
      {"first -1", -1, 4},
      {"first 65535 count 2", 65535, 2},
      {"first 65536", 65536, 1},
  };
  for (const RefusedRequest& r : refused) {
    MasterBench bench;
    EXPECT_FALSE(bench.master.modbus_read_registers(r.first, r.count)) << r.name;
    EXPECT_TRUE(bench.link->sent.empty()) << r.name;
    EXPECT_EQ(bench.link->discard_count, 0) << r.name;
    EXPECT_FALSE(bench.master.transaction_pending()) << r.name;
  }
}

TEST(MasterRequest, AcceptsTheEdgesOfTheRegisterSpace) {
  const std::pair<int, int> accepted[] = {{0, 125}, {65535, 1}, {65411, 125}, {0, 1}};
  for (const auto& [first, count] : accepted) {
    MasterBench bench;
    EXPECT_TRUE(bench.master.modbus_read_registers(first, count)) << first << "," << count;
    ASSERT_EQ(bench.link->sent.size(), 1u);
    EXPECT_EQ(bench.link->sent[0],
              rtu::read_request(1, static_cast<uint16_t>(first), static_cast<uint16_t>(count)));
    EXPECT_TRUE(bench.master.transaction_pending());
  }
}

TEST(MasterRequest, RefusalLeavesTheOutstandingRequestAlone) {
  MasterBench bench;
  ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
  EXPECT_FALSE(bench.master.modbus_read_registers(7, 126));
  EXPECT_EQ(bench.master.feed(rtu::read_response(1, pattern(4, 7))), 1);
  EXPECT_EQ(bench.link->sent.size(), 1u);
  EXPECT_TRUE(bench.controller->link_error_calls.empty());
}

TEST(MasterRequest, NewRequestDropsUnreadInputAndAbandonsTheOldOne) {
  MasterBench bench;
  ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
  EXPECT_EQ(bench.link->discard_count, 0) << "no flush on a clean line";
  // Half of the first response, then a new request: the half must not be
  // taken as the start of the new response.
  const Bytes first = rtu::read_response(1, pattern(4, 7));
  bench.master.feed(Bytes(first.begin(), first.begin() + 5));
  bench.link->queue({0x01, 0x03});
  ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
  EXPECT_EQ(bench.link->discard_count, 1);
  EXPECT_TRUE(bench.link->incoming.empty());
  EXPECT_EQ(bench.master.feed(rtu::read_response(1, pattern(44, 366))), 1);
  ASSERT_EQ(bench.master.payloads.size(), 1u);
  EXPECT_EQ(bench.master.payloads[0].registers, pattern(44, 366));
  EXPECT_TRUE(bench.controller->link_error_calls.empty());
}

// After a fault the line may still carry the old reply: the next request
// waits until the line has been quiet, and the line is read and drained
// before it goes out.
TEST(MasterRequest, AfterAFaultTheRequestWaitsForAQuietLine) {
  MasterBench bench;
  ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(bench.reach_deadline());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
  EXPECT_EQ(bench.link->sent.size(), 1u) << "held";
  EXPECT_TRUE(bench.master.transaction_pending());
  // The late reply is still in the line, unread, when the quiet period ends.
  const Bytes late = rtu::read_response(1, pattern(4, 7));
  bench.link->schedule(400ms, late);
  SPModbus::Clock::time_point quiet_end;
  ASSERT_TRUE(bench.master.response_deadline(quiet_end));
  EXPECT_EQ(quiet_end, bench.link->clock + bench.master.quiet_period());
  bench.link->clock = quiet_end;
  EXPECT_FALSE(bench.master.check_response_timeout(quiet_end));
  EXPECT_EQ(bench.link->sent.size(), 1u) << "the late reply restarted the quiet period";
  ASSERT_EQ(bench.controller->link_error_calls.size(), 2u);
  EXPECT_EQ(bench.controller->link_error_calls[1].kind, LinkFault::drained);
  EXPECT_EQ(bench.controller->link_error_calls[1].detail,
            "a frame while the line settles after a fault; first byte 0x01");

  EXPECT_FALSE(bench.reach_deadline());
  ASSERT_EQ(bench.link->sent.size(), 2u);
  EXPECT_EQ(bench.link->sent[1], rtu::read_request(1, 366, 44));
  EXPECT_FALSE(bench.master.line_settling());
  EXPECT_EQ(bench.master.feed(rtu::read_response(1, pattern(44, 366))), 1);
  ASSERT_EQ(bench.master.payloads.size(), 1u);
  EXPECT_EQ(bench.master.payloads[0].registers, pattern(44, 366));
  EXPECT_EQ(bench.controller->link_error_calls.size(), 2u);
  EXPECT_EQ(bench.link->discard_count, 0) << "drained by reading, not flushed unseen";
}

TEST(MasterRequest, UsesTheConfiguredSlaveBothWays) {
  Json::Value settings;
  settings["modbusSetting"]["slave_address"] = 7;
  MasterBench bench(settings);
  ASSERT_TRUE(bench.init_result);
  ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
  EXPECT_EQ(bench.link->sent.at(0), rtu::read_request(7, 7, 4));
  // Slave 1's reply is another slave's on this bus: dropped, and slave 7's
  // answer after it is taken.
  EXPECT_EQ(bench.master.feed(rtu::read_response(1, pattern(4, 7))), 0);
  EXPECT_TRUE(bench.controller->link_error_calls.empty());
  EXPECT_EQ(bench.feed_after(10ms, rtu::read_response(7, pattern(4, 7))), 1);
  ASSERT_EQ(bench.controller->link_error_calls.size(), 1u);
  EXPECT_EQ(bench.controller->link_error_calls[0].kind, LinkFault::noise);
  EXPECT_EQ(bench.controller->link_error_calls[0].detail,
            "1 frame of 13 bytes dropped before the response to read of 4 registers at 7; last: "
            "wrong_slave: reply from slave 1 for the read of 4 registers at 7 to slave 7");
}

TEST(MasterRequest, ALineThatRefusesTheRequestEndsInATimeOut) {
  MasterBench bench;
  bench.link->refuse_send = true;
  EXPECT_FALSE(bench.master.modbus_read_registers(4096, 2));
  EXPECT_TRUE(bench.master.transaction_pending());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bench.reach_deadline());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine);
  ASSERT_EQ(bench.controller->link_error_calls.size(), 1u);
  EXPECT_EQ(bench.controller->link_error_calls[0].kind, LinkFault::timeout);
  EXPECT_EQ(bench.controller->link_error_calls[0].detail,
            "no response to read of 2 registers at 4096 within 1000 ms");
}

TEST(MasterTimeOut, DeadlineIsTheConfiguredTimeAfterTheRequest) {
  Json::Value settings;
  settings["modbusSetting"]["response_timeout_ms"] = 250;
  MasterBench bench(settings);
  SPModbus::Clock::time_point deadline;
  EXPECT_FALSE(bench.master.response_deadline(deadline));
  EXPECT_FALSE(bench.master.check_response_timeout(bench.link->clock + 1h));

  ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
  ASSERT_TRUE(bench.master.response_deadline(deadline));
  EXPECT_EQ(deadline, bench.link->clock + 250ms);

  EXPECT_FALSE(bench.master.check_response_timeout(deadline - 1ns));
  EXPECT_TRUE(bench.master.transaction_pending());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bench.master.check_response_timeout(deadline));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(bench.controller->link_error_calls.size(), 1u);
  EXPECT_EQ(bench.controller->link_error_calls[0].detail,
            "no response to read of 44 registers at 366 within 250 ms");
  EXPECT_FALSE(bench.master.response_deadline(deadline));
}

TEST(MasterUnsolicited, ADuplicateResponseIsReportedOnceAndNeverTaken) {
  const Bytes response = rtu::read_response(1, pattern(4, 7));
  Bytes twice = response;
  twice.insert(twice.end(), response.begin(), response.end());

  struct Arrival {
    const char* name;
    std::vector<Bytes> chunks;  // the second after a silence
    LinkFault kind;
    const char* detail;
    int taken;
    int error_calls;
  };
  const Arrival arrivals[] = {
      {"in a later chunk",
       {response, response, response},
       LinkFault::unsolicited,
       "no request outstanding; first byte 0x01",
       1,
       1},
      // With no silence between, a second reply from our slave is no tail:
      // the first may be a stale reply with the answer behind it.
      {"in the same chunk",
       {twice},
       LinkFault::unsolicited,
       "13 more bytes with no silence after the response to read of 4 registers at 7; first "
       "byte 0x01",
       0,
       1},
  };
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.name);
    MasterBench bench;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
    int delivered = 0;
    for (std::size_t i = 0; i < a.chunks.size(); ++i)
      delivered += bench.feed_after(i == 1 ? 10ms : 0ms, a.chunks[i]);
    bench.link->advance(10ms);
    EXPECT_FALSE(bench.master.check_response_timeout(bench.link->clock));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), a.error_calls == 1 ? kErrorLine : "");
    EXPECT_EQ(delivered, a.taken);
    EXPECT_EQ(bench.master.payloads.size(), static_cast<std::size_t>(a.taken));
    ASSERT_EQ(bench.controller->link_error_calls.size(), 1u);
    EXPECT_EQ(bench.controller->link_error_calls[0].kind, a.kind);
    EXPECT_EQ(bench.controller->link_error_calls[0].detail, a.detail);
    EXPECT_EQ(bench.master.error_calls, a.error_calls);
  }
}

// The meter's round: every response asks for the next block from inside
// process_payload, while the master is still handling that response.
TEST(MasterChain, ProcessPayloadSendsTheNextRequestOfTheRound) {
  const std::pair<int, int> round[] = {{7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}};
  for (std::size_t chunk_size : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk_size));
    MasterBench bench;
    std::size_t step = 0;
    bench.master.after_payload = [&](RecordingMaster& master) {
      if (++step < 5) {
        EXPECT_TRUE(master.modbus_read_registers(round[step].first, round[step].second));
      }
    };
    ASSERT_TRUE(bench.master.modbus_read_registers(round[0].first, round[0].second));
    int delivered = 0;
    for (const auto& [first, count] : round) {
      const Bytes response = rtu::read_response(1, pattern(count, static_cast<uint16_t>(first)));
      const std::size_t size = chunk_size == 0 ? response.size() : chunk_size;
      for (std::size_t at = 0; at < response.size(); at += size) {
        const auto begin = response.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end =
            response.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, response.size()));
        delivered += bench.master.feed(Bytes(begin, end));
      }
    }
    EXPECT_EQ(delivered, 5);
    ASSERT_EQ(bench.link->sent.size(), 5u);
    ASSERT_EQ(bench.master.payloads.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      const auto [first, count] = round[i];
      EXPECT_EQ(bench.link->sent[i],
                rtu::read_request(1, static_cast<uint16_t>(first), static_cast<uint16_t>(count)))
          << "request " << i;
      EXPECT_EQ(bench.master.payloads[i].registers, pattern(count, static_cast<uint16_t>(first)))
          << "response " << i;
    }
    EXPECT_TRUE(bench.controller->link_error_calls.empty());
    EXPECT_FALSE(bench.master.transaction_pending());
  }
}

// Bytes with no silence after a response: in one piece with it, they are its
// tail, reported once as the next request goes out; read after that request
// went out (a line faster than the wire brings replies with no silence), they
// are the start of its reply, and its time-out judges them. Never part of the
// response.
TEST(MasterChain, BytesRightAfterAResponseAreNeverPartOfIt) {
  Bytes stream = rtu::read_response(1, pattern(4, 7));
  const std::size_t response_length = stream.size();
  stream.push_back(0x01);
  stream.push_back(0x03);
  for (const auto& [label, chunks] : chunkings(stream)) {
    SCOPED_TRACE(label);
    MasterBench bench;
    bench.master.after_payload = [](RecordingMaster& master) {
      master.modbus_read_registers(366, 44);
    };
    ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
    testing::internal::CaptureStdout();
    int delivered = 0;
    for (const Bytes& chunk : chunks) delivered += bench.master.feed(chunk);
    bench.reach_deadline();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine);
    const auto& errors = bench.controller->link_error_calls;
    // The bytes read in the same chunk as the response's last byte.
    std::size_t read = 0;
    for (std::size_t i = 0; read < response_length; ++i) read += chunks[i].size();
    const std::size_t with_response = read - response_length;
    const std::size_t after = stream.size() - response_length - with_response;
    if (with_response == 2) {
      // Our slave's address and function behind the response: a second
      // reply, so the first may be stale. Nothing is taken.
      EXPECT_EQ(delivered, 0);
      EXPECT_TRUE(bench.master.payloads.empty());
      EXPECT_EQ(bench.link->sent.size(), 1u);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, LinkFault::unsolicited);
      EXPECT_FALSE(bench.master.transaction_pending());
      continue;
    }
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(bench.master.payloads.size(), 1u);
    EXPECT_EQ(bench.link->sent.size(), 2u);
    ASSERT_EQ(errors.size(), with_response > 0 ? 2u : 1u);
    if (with_response > 0) {
      EXPECT_EQ(errors[0].kind, LinkFault::trailing);
      EXPECT_EQ(errors[0].detail, std::to_string(with_response) +
                                      (with_response == 1 ? " byte" : " bytes") +
                                      " with no silence after the response to read of 4 "
                                      "registers at 7; dropped");
    }
    // Read after the request went out: the next reply's first bytes, or
    // (0x03 alone) a frame from slave 3.
    const std::pair<LinkFault, std::string> last =
        after == 0   ? std::make_pair(LinkFault::timeout,
                                      std::string("no response to read of 44 registers at 366 "
                                                    "within 1000 ms"))
        : after == 1 ? std::make_pair(LinkFault::wrong_slave,
                                      std::string("reply from slave 3 for the read of 44 "
                                                  "registers at 366 to slave 1"))
                     : std::make_pair(LinkFault::timeout,
                                      std::string("incomplete response to read of 44 registers "
                                                  "at 366 within 1000 ms: 2 of 93 bytes"));
    EXPECT_EQ(errors.back().kind, last.first);
    EXPECT_EQ(errors.back().detail, last.second);
    EXPECT_FALSE(bench.master.transaction_pending());
  }
}

// An adapter or a meter that leaves bytes on the line right after a valid
// response: the response is taken, the bytes are reported once with their
// count when the line falls silent, and the next response is taken as usual.
TEST(MasterTrailing, TheResponseIsTakenAndItsTailReportedOnce) {
  const Bytes next = rtu::read_response(1, pattern(44, 366));
  for (std::size_t tail = 1; tail <= 8; ++tail) {
    Bytes stream = rtu::read_response(1, pattern(4, 7));
    stream.insert(stream.end(), tail, 0x00);
    for (const auto& [label, chunks] : chunkings(stream)) {
      SCOPED_TRACE(std::to_string(tail) + " trailing bytes, " + label);
      MasterBench bench;
      ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
      testing::internal::CaptureStdout();
      int delivered = 0;
      for (const Bytes& chunk : chunks) delivered += bench.master.feed(chunk);
      // The next request and its reply, after the turnaround.
      bench.link->advance(5ms);
      ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
      delivered += bench.feed_after(5ms, next);
      EXPECT_FALSE(bench.master.check_response_timeout(bench.link->clock + 10ms));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(delivered, 2);
      ASSERT_EQ(bench.master.payloads.size(), 2u);
      EXPECT_EQ(bench.master.payloads[0].registers, pattern(4, 7));
      EXPECT_EQ(bench.master.payloads[1].registers, pattern(44, 366));
      const auto& errors = bench.controller->link_error_calls;
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, LinkFault::trailing);
      EXPECT_EQ(errors[0].detail, std::to_string(tail) + (tail == 1 ? " byte" : " bytes") +
                                      " with no silence after the response to read of 4 "
                                      "registers at 7; dropped");
      EXPECT_FALSE(bench.master.line_settling());
      EXPECT_EQ(bench.master.error_calls, 0);
    }
  }
}

// Only a frame that starts with exactly the response has a tail: one whose
// head is not the response is refused as before.
TEST(MasterTrailing, AFrameWhoseHeadIsNotTheResponseIsRefused) {
  Bytes stream = rtu::read_response(1, pattern(3, 7));  // 3 registers where 4 were asked
  stream.insert(stream.end(), 2, 0x00);
  for (const auto& [label, chunks] : chunkings(stream)) {
    SCOPED_TRACE(label);
    MasterBench bench;
    ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
    testing::internal::CaptureStdout();
    int delivered = 0;
    for (const Bytes& chunk : chunks) delivered += bench.master.feed(chunk);
    bench.reach_deadline();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(bench.master.payloads.empty());
    ASSERT_EQ(bench.controller->link_error_calls.size(), 1u);
    EXPECT_EQ(bench.controller->link_error_calls[0].kind, LinkFault::bad_length);
  }
}

// A slow adapter hands the response over one byte at a time, each further
// apart than the silence that ends a frame: together the bytes are exactly
// the response, within the response time-out, and are taken. Driven by the
// host's line pump, as pmx-host drives it.
TEST(MasterTrickle, AResponseTrickledByteByByteIsTakenWithinTheTimeOut) {
  struct Trickle {
    int count;
    std::chrono::milliseconds per_byte;
    int timeout_ms;
    bool taken;
  };
  const Trickle trickles[] = {
      {4, 6ms, 1000, true},    {44, 6ms, 1000, true},
      {4, 20ms, 1000, true},   {44, 20ms, 3000, true},  // 93 bytes: 1.86 s
      {44, 20ms, 1000, false},                          // the time-out passes first
  };
  for (const Trickle& t : trickles) {
    SCOPED_TRACE(std::to_string(t.count) + " registers, " + std::to_string(t.per_byte.count()) +
                 " ms a byte, time-out " + std::to_string(t.timeout_ms) + " ms");
    Json::Value settings;
    settings["modbusSetting"]["response_timeout_ms"] = t.timeout_ms;
    MasterBench bench(settings);
    const Bytes response = rtu::read_response(1, pattern(t.count, 366));
    for (std::size_t i = 0; i < response.size(); ++i)
      bench.link->schedule(5ms + t.per_byte * static_cast<int>(i), {response[i]});
    LinePump pump(bench.master, *bench.link);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bench.master.modbus_read_registers(366, t.count));
    EXPECT_EQ(pump.pump(bench.link->clock + 1h), LinePump::End::idle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t.taken ? "" : kErrorLine);
    const auto& errors = bench.controller->link_error_calls;
    if (t.taken) {
      ASSERT_EQ(bench.master.payloads.size(), 1u);
      EXPECT_EQ(bench.master.payloads[0].registers, pattern(t.count, 366));
      EXPECT_TRUE(errors.empty()) << errors.front().kind << ": " << errors.front().detail;
    } else {
      EXPECT_TRUE(bench.master.payloads.empty());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, LinkFault::timeout);
    }
  }
}

// A line that never falls quiet after a fault does not hold the next request
// for ever: it goes after the quiet period and a response time-out, reported.
TEST(MasterRequest, ALineThatNeverFallsQuietHoldsTheRequestForABoundedTime) {
  MasterBench bench;
  ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(bench.reach_deadline());
  const SPModbus::Clock::time_point held = bench.link->clock;
  ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
  ASSERT_EQ(bench.link->sent.size(), 1u);
  const auto bound = bench.master.quiet_period() + bench.master.response_timeout();
  while (bench.link->sent.size() == 1 && bench.link->clock < held + 2 * bound) {
    bench.feed_after(1ms, {0x55});
    bench.master.check_response_timeout(bench.link->clock);
  }
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(bench.link->sent.size(), 2u);
  EXPECT_EQ(bench.link->sent[1], rtu::read_request(1, 366, 44));
  EXPECT_GE(bench.link->clock, held + bound);
  EXPECT_LE(bench.link->clock, held + bound + 1ms);
  const auto& calls = bench.controller->link_error_calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, LinkFault::noise);
  EXPECT_EQ(calls.back().detail,
            "the line did not fall quiet for 1000 ms within 2000 ms; the read of 44 registers "
            "at 366 goes anyway");
  EXPECT_FALSE(ends_transaction(calls.back().kind));
}

// The reply to a request that timed out comes while the next request waits
// for its own: with another byte count it cannot be that one's, so it is
// dropped as late and the next reply taken, whether it comes after a silence
// or right behind the late one (a meter answering both back to back). With the
// same byte count nothing tells them apart, and the first to come is taken.
TEST(MasterLate, AReplyToTheRequestBeforeIsDroppedWhenItsLengthTellsItApart) {
  const Bytes late = rtu::read_response(1, pattern(44, 366));
  const Bytes own = rtu::read_response(1, pattern(4, 7));
  Bytes back_to_back = late;
  back_to_back.insert(back_to_back.end(), own.begin(), own.end());
  auto runs = chunkings(late);
  for (auto& [label, chunks] : chunkings(back_to_back))
    runs.emplace_back("right behind, " + label, chunks);
  for (const auto& [label, chunks] : runs) {
    SCOPED_TRACE(label);
    const bool own_behind = label.rfind("right behind", 0) == 0;
    MasterBench bench;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bench.master.modbus_read_registers(366, 44));
    ASSERT_TRUE(bench.reach_deadline());
    ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
    EXPECT_FALSE(bench.reach_deadline()) << "the quiet period, then the request";
    ASSERT_EQ(bench.link->sent.size(), 2u);
    int delivered = 0;
    for (const Bytes& chunk : chunks) delivered += bench.master.feed(chunk);
    if (!own_behind) delivered += bench.feed_after(5ms, own);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine) << "the time-out's only";
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(bench.master.payloads.size(), 1u);
    EXPECT_EQ(bench.master.payloads[0].registers, pattern(4, 7));
    const auto& errors = bench.controller->link_error_calls;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].kind, LinkFault::timeout);
    EXPECT_EQ(errors[1].kind, LinkFault::late);
    EXPECT_EQ(errors[1].detail,
              "the response to the earlier read of 44 registers at 366 came while awaiting the "
              "response to read of 4 registers at 7; dropped");
    EXPECT_FALSE(ends_transaction(errors[1].kind));
  }

  // Same slave, same byte count: taken, as nothing tells it apart.
  MasterBench bench;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(bench.master.modbus_read_registers(4096, 2));
  ASSERT_TRUE(bench.reach_deadline());
  ASSERT_TRUE(bench.master.modbus_read_registers(4144, 2));
  EXPECT_FALSE(bench.reach_deadline());
  EXPECT_EQ(bench.master.feed(rtu::read_response(1, pattern(2, 4096))), 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(bench.master.payloads.size(), 1u);
  EXPECT_EQ(bench.master.payloads[0].registers, pattern(2, 4096));
}

// The silence that ends a frame decides whether noise and the reply behind it
// are two frames (the noise dropped, the reply taken) or one frame whose head
// is not a reply (refused). Gaps just over and just under it, at the speeds
// where its rule changes: 3.5 characters up to 19200 baud, a fixed 1.75 ms
// above.
TEST(MasterFrameSilence, NoiseThenTheReplyAfterAGapJustOverOrUnderTheSilence) {
  struct Gap {
    const char* name;
    int baud_rate;
    std::chrono::microseconds gap;
    bool split;
  };
  const Gap gaps[] = {
      {"9600 8N1, over 3.5 characters (3646 us)", 9600, 3647us, true},
      {"9600 8N1, under 3.5 characters", 9600, 3640us, false},
      {"19200 8N1, over 3.5 characters (1823 us)", 19200, 1850us, true},
      {"19200 8N1, 1.8 ms: under 3.5 characters", 19200, 1800us, false},
      {"38400 8N1, over the fixed 1750 us", 38400, 1751us, true},
      {"38400 8N1, under the fixed 1750 us", 38400, 1749us, false},
  };
  const Bytes noise = {0x07, 0x03, 0x00};  // another slave's address
  const Bytes reply = rtu::read_response(1, pattern(4, 7));
  for (const Gap& g : gaps) {
    SCOPED_TRACE(g.name);
    Json::Value settings;
    settings["modbusSetting"]["baud_rate"] = g.baud_rate;
    MasterBench bench(settings);
    ASSERT_TRUE(bench.init_result);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bench.master.modbus_read_registers(7, 4));
    int delivered = bench.master.feed(noise);
    delivered += bench.feed_after(g.gap, reply);
    bench.reach_deadline();
    const std::string output = testing::internal::GetCapturedStdout();
    const auto& errors = bench.controller->link_error_calls;
    ASSERT_EQ(errors.size(), 1u);
    if (g.split) {
      EXPECT_EQ(delivered, 1);
      EXPECT_EQ(bench.master.payloads.size(), 1u);
      EXPECT_EQ(errors[0].kind, LinkFault::noise);
      EXPECT_EQ(output, "");
    } else {
      EXPECT_EQ(delivered, 0);
      EXPECT_TRUE(bench.master.payloads.empty());
      EXPECT_EQ(errors[0].kind, LinkFault::wrong_slave);
      EXPECT_EQ(output, kErrorLine);
    }
  }
}

TEST(MasterError, OnErrorWritesItsLineAndReturnsZero) {
  MasterBench bench;
  testing::internal::CaptureStdout();
  const int result = bench.master.SPModbus::on_error();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine);
  EXPECT_EQ(result, 0);
}

TEST(MasterError, WorksWithoutAController) {
  RecordingMaster master;
  auto link = std::make_shared<MemoryLink>();
  master.attach_link(link);
  ASSERT_TRUE(master.modbus_read_registers(7, 4));
  testing::internal::CaptureStdout();
  EXPECT_EQ(master.feed(rtu::exception_response(1, 3)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kErrorLine);
  EXPECT_EQ(master.error_calls, 1);
}

}  // namespace
