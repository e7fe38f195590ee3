// modbus_rtu::FrameSplitter on any heard traffic: every byte heard comes out in
// exactly one transaction or noise report, a taken reply is one the request's
// own check accepts, and the transactions are the same whether each chunk is
// fed whole, halved or one byte at a time (with the bytes' own arrival times).
//
// Input: chunks, each a gap byte (milliseconds of silence before it), a length
// byte (0..255) and that many bytes heard.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_splitter.h"
#include "fuzz_support.h"

namespace {

using modbus_rtu::FrameSplitter;
using modbus_rtu::HeardTransaction;
using std::chrono::microseconds;

struct Chunk {
  std::vector<uint8_t> bytes;
  microseconds at;
};

const modbus_rtu::ListenTiming kTiming =
    modbus_rtu::listen_timing(9600, 10, std::chrono::milliseconds(100));

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[4];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02X", byte);
    text += two;
  }
  return text;
}

std::string describe(const std::vector<HeardTransaction>& heard) {
  std::string text;
  for (const HeardTransaction& h : heard) {
    text += modbus_rtu::outcome_name(h.outcome);
    text += ':' + hex(h.request_bytes) + '|' + hex(h.reply_bytes) + "; ";
  }
  return text;
}

std::vector<HeardTransaction> split(const std::vector<Chunk>& chunks) {
  FrameSplitter splitter(kTiming);
  std::vector<HeardTransaction> out;
  for (const Chunk& chunk : chunks)
    splitter.feed(chunk.bytes.data(), chunk.bytes.size(), chunk.at, out);
  splitter.finish(out);
  return out;
}

// The chunk's bytes with the arrival time of each, one character apart.
microseconds byte_time(const Chunk& chunk, std::size_t i) {
  return chunk.at - kTiming.character_time * static_cast<long>(chunk.bytes.size() - 1 - i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  std::vector<Chunk> whole;
  microseconds at{0};
  std::size_t total = 0;
  while (!script.done()) {
    const uint8_t gap_ms = script.byte();
    Chunk chunk;
    chunk.bytes = script.bytes(script.byte());
    if (chunk.bytes.empty()) continue;
    at += std::chrono::milliseconds(gap_ms) +
          kTiming.character_time * static_cast<long>(chunk.bytes.size());
    chunk.at = at;
    total += chunk.bytes.size();
    whole.push_back(std::move(chunk));
  }

  const std::vector<HeardTransaction> heard = split(whole);
  std::size_t told = 0;
  for (const HeardTransaction& h : heard) {
    told += h.request_bytes.size() + h.reply_bytes.size();
    fuzz::require(!h.request_bytes.empty(), "every transaction holds the bytes it was heard in");
    if (h.outcome == HeardTransaction::Outcome::ok) {
      fuzz::require(h.request.has_value(), "an ok transaction has its request");
      const modbus_rtu::ReplyCheck check =
          modbus_rtu::check_register_reply(h.reply_bytes.data(), h.reply_bytes.size(), *h.request);
      fuzz::require(check.verdict == modbus_rtu::ReplyCheck::Verdict::complete &&
                        check.frame_length == h.reply_bytes.size(),
                    "an ok reply is the whole reply to its request");
    }
    if (h.request)
      fuzz::require(modbus_rtu::crc_matches(h.request_bytes.data(), h.request_bytes.size()),
                    "a parsed request has a good CRC");
  }
  fuzz::require(told == total, "every byte heard is told once");

  const std::string expected = describe(heard);
  std::vector<Chunk> bytewise;
  std::vector<Chunk> halves;
  for (const Chunk& chunk : whole) {
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i)
      bytewise.push_back({{chunk.bytes[i]}, byte_time(chunk, i)});
    const std::size_t half = chunk.bytes.size() / 2;
    if (half > 0) {
      halves.push_back(
          {std::vector<uint8_t>(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<long>(half)),
           byte_time(chunk, half - 1)});
    }
    halves.push_back(
        {std::vector<uint8_t>(chunk.bytes.begin() + static_cast<long>(half), chunk.bytes.end()),
         chunk.at});
  }
  const std::string bytewise_heard = describe(split(bytewise));
  if (std::getenv("PMX_FUZZ_TRACE") != nullptr)
    std::fprintf(stderr, "whole:    %s\nbytewise: %s\n", expected.c_str(), bytewise_heard.c_str());
  fuzz::require(bytewise_heard == expected, "one byte at a time splits the same");
  fuzz::require(describe(split(halves)) == expected, "halved chunks split the same");
  return 0;
}
