// What a listener makes of the transactions it hears: one line each, in the
// trace's field order, the meter's rounds, and a summary per slave.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame_splitter.h"

namespace bench_host {

// The replies of one round, heard from one slave in order.
struct HeardRound {
  uint8_t slave = 0;
  std::vector<modbus_rtu::HeardTransaction> reads;  // one per block, in order
};

class LineListener {
 public:
  // Prints to `out`, JSON lines with `json`. `baud` and `bits_per_character`
  // give the line's utilisation.
  LineListener(std::FILE* out, bool json, int baud, int bits_per_character);

  // Without it, a round is printed with its raw registers.
  void on_round(std::function<void(const HeardRound&)> handler) { round_handler_ = handler; }

  void heard(const modbus_rtu::HeardTransaction& heard);
  // The summary over `duration`: per slave, and the line's utilisation.
  void print_summary(std::chrono::microseconds duration);

  // The round's raw registers, as printed without a handler.
  void print_raw_round(const HeardRound& round);

  // Anything at all was heard.
  bool heard_any() const { return bytes_heard_ > 0; }

  // "exception 2 (illegal data address)", "no reply", "ok", ...
  static std::string outcome_text(const modbus_rtu::HeardTransaction& heard);

 private:
  struct SlaveTally {
    int requests = 0;
    int replies = 0;
    std::map<int, int> exceptions;  // by code
    int crc = 0;
    int no_replies = 0;
    std::vector<double> response_ms;
    std::map<uint32_t, std::chrono::microseconds> last_request;  // by function and register
    std::vector<double> interval_ms;
    HeardRound round;
  };

  void tally(const modbus_rtu::HeardTransaction& heard);
  void follow_round(const modbus_rtu::HeardTransaction& heard);
  void print(const std::string& line);

  std::FILE* out_;
  bool json_;
  int baud_;
  int bits_per_character_;
  long long bytes_heard_ = 0;
  std::map<int, SlaveTally> slaves_;
  int stray_frames_ = 0;  // noise, unsolicited, other
  std::function<void(const HeardRound&)> round_handler_;
};

}  // namespace bench_host
