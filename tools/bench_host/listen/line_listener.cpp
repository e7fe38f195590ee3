/*
 * Turns each heard transaction into one printed line, as aligned text or a JSON object, and
 * gathers figures per slave for a closing summary. heard() is the entry point: it counts the
 * bytes, updates the slave's tally, prints the line, and then checks whether the transaction
 * completes a round. The tally and the round in progress share one entry per slave address. A
 * completed round goes to the handler if one is set and is otherwise printed with its raw
 * registers. print_summary() only reads what the earlier calls gathered.
 */
#include "listen/line_listener.h"

#include <algorithm>
#include <cmath>

#include <json/value.h>

#include "driver/meter_blocks.h"
#include "modbus_rtu.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"

namespace bench_host {

namespace {

using modbus_rtu::HeardTransaction;
using Outcome = HeardTransaction::Outcome;

// Keeps the fraction: 1500 microseconds become 1.5 ms.
double ms_of(std::chrono::microseconds at) {
  return static_cast<double>(at.count()) / 1000.0;
}

// The pattern must hold exactly one conversion, for a double. Text beyond 63 characters is cut
// off.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The separator goes before each byte but the first, so 0x01 0x03 gives "01 03". The buffer just
// fits a space, two digits and the terminator.
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[4];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ", byte);
    text += two;
  }
  return text;
}

// The value at `share` (0..1) of sorted `values`, nearest rank.
double percentile(std::vector<double> values, double share) {
  // Sorts its own copy, so the caller's list keeps its order. The list must not be empty, as there
  // would be no element to return. With 10 values, share 0.5 gives rank 5 (index 4) and share 0.95
  // gives ceil(9.5) = 10, the largest.
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// Guards every use of heard.request below: the optional may be dereferenced only when this is
// true.
bool is_transaction(const HeardTransaction& heard) {
  return heard.request.has_value();
}

}  // namespace

LineListener::LineListener(std::FILE* out, bool json, int baud, int bits_per_character)
    : out_(out), json_(json), baud_(baud), bits_per_character_(bits_per_character) {}

// Only an exception gets more than its outcome name. A code without a known meaning is shown as
// the bare number.
std::string LineListener::outcome_text(const HeardTransaction& heard) {
  if (heard.outcome != Outcome::exception) return modbus_rtu::outcome_name(heard.outcome);
  std::string text = "exception " + std::to_string(heard.exception_code);
  const std::string meaning = modbus_rtu::exception_meaning(heard.exception_code);
  return meaning.empty() ? text : text + " (" + meaning + ")";
}

// Flushes after each line, so a program reading the output sees it at once and a failed write
// shows up here and not at exit.
void LineListener::print(const std::string& line) {
  if (std::fputs((line + "\n").c_str(), out_) < 0 || std::fflush(out_) != 0)
    throw RuntimeFailure("cannot write the output");
}

void LineListener::heard(const HeardTransaction& heard) {
  // Stray frames and broadcasts count too, since they also occupy the line; the summary's busy
  // figure rests on this total.
  bytes_heard_ += static_cast<long long>(heard.request_bytes.size() + heard.reply_bytes.size());
  tally(heard);
  if (json_) {
    Json::Value event;
    event["event"] = is_transaction(heard) ? "transaction" : "frame";
    event["t_ms"] = ms_of(heard.request_start);
    if (is_transaction(heard)) {
      event["slave"] = heard.request->slave;
      event["function"] = heard.request->function;
      event["register"] = heard.request->first;
      event["count"] = static_cast<Json::UInt>(heard.request->register_count());
    } else {
      event["bytes"] = hex_bytes(heard.request_bytes);
    }
    event["outcome"] = modbus_rtu::outcome_name(heard.outcome);
    if (heard.outcome == Outcome::exception) event["exception"] = heard.exception_code;
    // Measured from the end of the request to the end of the reply, so the time the reply itself
    // takes on the wire is included.
    if (heard.has_reply()) event["response_ms"] = ms_of(heard.reply_end - heard.request_end);
    print(EventSink::line(event));
  } else {
    std::string line = format("%10.1f ms  ", ms_of(heard.request_start));
    if (is_transaction(heard)) {
      char head[64];
      std::snprintf(head, sizeof head, "slave %d  fn 0x%02X  ", heard.request->slave,
                    heard.request->function);
      line += head;
      line += "reg " + std::to_string(heard.request->first) + " count " +
              std::to_string(heard.request->register_count()) + "  " + outcome_text(heard);
      if (heard.has_reply())
        line += format("  %.1f ms", ms_of(heard.reply_end - heard.request_end));
    } else {
      const std::vector<uint8_t>& bytes = heard.request_bytes;
      // Bytes of noise are not presented as an address and a function. The size check keeps
      // bytes[1] in range for very short frames.
      if (heard.outcome != Outcome::noise && bytes.size() >= 2) {
        char head[64];
        std::snprintf(head, sizeof head, "slave %d  fn 0x%02X  ", bytes[0], bytes[1]);
        line += head;
      }
      line += std::string(modbus_rtu::outcome_name(heard.outcome)) + "  " +
              std::to_string(bytes.size()) + " bytes  " + hex_bytes(bytes);
    }
    print(line);
  }
  // Comes after the printing, so a round's line follows the line of the read that completed it.
  follow_round(heard);
}

void LineListener::tally(const HeardTransaction& heard) {
  if (!is_transaction(heard)) {
    ++stray_frames_;
    return;
  }
  // Address 0 is the Modbus broadcast, which no slave answers; tallying it would show a slave that
  // never replies.
  if (heard.request->slave == 0) return;
  SlaveTally& slave = slaves_[heard.request->slave];
  ++slave.requests;
  // Function in the upper half, first register in the lower: function 3 at register 100 gives
  // 0x00030064. Intervals are thus taken between repeats of the same request, not between
  // different reads of one poll cycle.
  const uint32_t key = static_cast<uint32_t>(heard.request->function) << 16 | heard.request->first;
  const auto last = slave.last_request.find(key);
  // The first request of a kind has nothing to be measured from, so n requests give n - 1
  // intervals. The stored time is replaced only afterwards, or each interval would be zero.
  if (last != slave.last_request.end())
    slave.interval_ms.push_back(ms_of(heard.request_start - last->second));
  slave.last_request[key] = heard.request_start;
  if (heard.outcome == Outcome::no_reply) ++slave.no_replies;
  if (heard.outcome == Outcome::crc) ++slave.crc;
  if (heard.outcome == Outcome::exception) ++slave.exceptions[heard.exception_code];
  // A reply with a bad CRC is counted under crc alone and its timing is left out. An exception
  // that came as a reply counts as both an exception and a reply.
  if (heard.has_reply() && heard.outcome != Outcome::crc) {
    ++slave.replies;
    slave.response_ms.push_back(ms_of(heard.reply_end - heard.request_end));
  }
}

// The number of reads gathered so far is also the index of the block expected next. It stays in
// range because the list is cleared as soon as it is full. Each slave has its own list, so traffic
// to other slaves in between does not break a round.
void LineListener::follow_round(const HeardTransaction& heard) {
  if (!is_transaction(heard) || heard.request->slave == 0) return;
  HeardRound& round = slaves_[heard.request->slave].round;
  const bool read =
      heard.request->function == modbus_rtu::kReadHoldingRegisters && heard.outcome == Outcome::ok;
  // A failed read, or any other function sent to this slave, drops the round: it must be an
  // unbroken run of good reads.
  if (!read) {
    round.reads.clear();
    return;
  }
  // A read of the first block always starts afresh. Without this, a master that restarts midway
  // would fail the order check below and its new round would be lost.
  if (heard.request->first == meter_map::kBlocks[0].first) round.reads.clear();
  if (heard.request->first != meter_map::kBlocks[round.reads.size()].first) {
    round.reads.clear();
    return;
  }
  round.slave = heard.request->slave;
  round.reads.push_back(heard);
  if (round.reads.size() < meter_map::kBlocks.size()) return;
  // Copied and cleared before the handler runs, so the next round starts empty even if the handler
  // throws.
  const HeardRound done = round;
  round.reads.clear();
  if (round_handler_)
    round_handler_(done);
  else
    print_raw_round(done);
}

// Needs at least one read, and each must hold its request and a good reply, as follow_round()
// ensures. The round carries the time at which its first request began.
void LineListener::print_raw_round(const HeardRound& round) {
  if (json_) {
    Json::Value event;
    event["event"] = "round";
    event["t_ms"] = ms_of(round.reads.front().request_start);
    event["slave"] = round.slave;
    Json::Value& registers = event["registers"];
    for (const HeardTransaction& read : round.reads) {
      Json::Value& values = registers[std::to_string(read.request->first)];
      values = Json::Value(Json::arrayValue);
      for (uint16_t value : modbus_rtu::reply_registers(read.reply_bytes.data(), *read.request))
        values.append(value);
    }
    print(EventSink::line(event));
    return;
  }
  std::string line = format("%10.1f ms  ", ms_of(round.reads.front().request_start)) +
                     "round  slave " + std::to_string(round.slave);
  for (const HeardTransaction& read : round.reads) {
    line += "  " + std::to_string(read.request->first) + ":";
    for (uint16_t value : modbus_rtu::reply_registers(read.reply_bytes.data(), *read.request))
      line += " " + std::to_string(value);
  }
  print(line);
}

void LineListener::print_summary(std::chrono::microseconds duration) {
  const double seconds = static_cast<double>(duration.count()) / 1e6;
  // Time the bytes took on the wire as a share of the duration: 960 bytes of 10 bits at 9600 baud
  // take 1 s, which over 2 s is 50 %. A zero duration gives 0 instead of a division by zero.
  const double busy = seconds > 0 ? static_cast<double>(bytes_heard_) * bits_per_character_ /
                                        baud_ / seconds * 100.0
                                  : 0.0;
  Json::Value summary;
  summary["event"] = "summary";
  summary["duration_s"] = seconds;
  summary["bytes"] = static_cast<Json::Int64>(bytes_heard_);
  summary["utilisation_percent"] = busy;
  summary["stray_frames"] = stray_frames_;
  summary["slaves"] = Json::Value(Json::arrayValue);
  std::string text = format("summary over %.1f s: ", seconds) + std::to_string(bytes_heard_) +
                     " bytes, line busy " + format("%.1f %%", busy) + ", " +
                     std::to_string(stray_frames_) + " frames outside transactions";
  // Builds the JSON row and the text line side by side, in ascending order of address; only one
  // form is printed at the end.
  for (const auto& [address, slave] : slaves_) {
    Json::Value row;
    row["slave"] = address;
    row["requests"] = slave.requests;
    row["replies"] = slave.replies;
    row["crc"] = slave.crc;
    row["no_replies"] = slave.no_replies;
    // Set as an object up front, so a slave without exceptions shows {} and not null.
    row["exceptions"] = Json::Value(Json::objectValue);
    std::string exceptions;
    int exception_total = 0;
    for (const auto& [code, count] : slave.exceptions) {
      row["exceptions"][std::to_string(code)] = count;
      // Three of code 2 and one of code 4 give " (3x code 2, 1x code 4)", after a total of 4.
      exceptions += (exceptions.empty() ? " (" : ", ") + std::to_string(count) + "x code " +
                    std::to_string(code);
      exception_total += count;
    }
    if (!exceptions.empty()) exceptions += ")";
    std::string line =
        "  slave " + std::to_string(address) + ": " + std::to_string(slave.requests) +
        " requests, " + std::to_string(slave.replies) + " replies, " +
        std::to_string(exception_total) + " exceptions" + exceptions + ", " +
        std::to_string(slave.crc) + " crc, " + std::to_string(slave.no_replies) + " no reply";
    // Left out of both forms when no reply was timed, as percentile() needs at least one value.
    if (!slave.response_ms.empty()) {
      const double p50 = percentile(slave.response_ms, 0.5);
      const double p95 = percentile(slave.response_ms, 0.95);
      const double max = *std::max_element(slave.response_ms.begin(), slave.response_ms.end());
      row["response_ms"]["p50"] = p50;
      row["response_ms"]["p95"] = p95;
      row["response_ms"]["max"] = max;
      line += format("; response p50 %.1f ms", p50) + format(", p95 %.1f ms", p95) +
              format(", max %.1f ms", max);
    }
    if (!slave.interval_ms.empty()) {
      // The median, so one long pause in polling hardly shifts it. JSON keeps milliseconds, while
      // the text gives seconds.
      const double interval = percentile(slave.interval_ms, 0.5);
      row["poll_interval_ms"] = interval;
      line += format("; polled every %.3f s", interval / 1000.0);
    }
    summary["slaves"].append(row);
    text += "\n" + line;
  }
  print(json_ ? EventSink::line(summary) : text);
}

}  // namespace bench_host
