// A line analyser's view of the wire: one line per frame sent or received,
// with its times, the slave, the function, the bytes as they passed the link
// (the MBAP header and PDU on Modbus TCP, the RTU frame otherwise) and the
// master's verdict on them (LineEvent lists every verdict). The trace never
// splits or judges bytes itself.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "master_engine.h"
#include "serial_link.h"

namespace bench_host {

// "      12.3 ms                 sent  slave 1  fn 0x04  01 04 10 00 00 02 74 CB  request"
// "      32.0 ms -      35.1 ms  recv  slave 1  fn 0x04  01 04 04 ...  ok"
// "      35.1 ms -      35.1 ms  recv  00 00  trailing 2 bytes"
// "    1012.3 ms                 ----  timeout"
// With `mbap`, the bytes are a Modbus TCP frame: the slave is its unit.
std::string trace_line(const LineEvent& event, SerialLink::Clock::time_point start,
                       bool mbap = false);

// Writes trace lines to a stream: standard error, or a file it opens (and
// closes). The file is created or replaced. It hears the masters' frames and,
// on a link whose wire is not the RTU frames, the wire's bytes.
class LineTrace final : public FrameObserver, public WireTap {
 public:
  // `path` empty: standard error. Throws InputError naming the file when it
  // cannot be opened for writing.
  explicit LineTrace(const std::string& path);
  ~LineTrace() override;
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;

  // Traces `link` from now on: times count from now, and a link whose wire
  // is not the RTU frames tells the trace its bytes.
  void start(SerialLink& link);
  // Hears `link` from now on, its times counted from the same start: a
  // command that reopens its line (a scan at each line setting) taps each.
  void tap(SerialLink& link);
  void start(SerialLink::Clock::time_point at) { start_ = at; }
  void write(const LineEvent& event);
  // Throws RuntimeFailure naming the file when a write to it failed.
  void finish();

  void frame_seen(const LineEvent& event) override { write(event); }
  void wire_sent(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point at) override;
  void wire_received(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point at,
                     bool passed_on) override;

 private:
  void put(const std::string& line);

  std::string path_;
  std::FILE* stream_ = nullptr;
  SerialLink::Clock::time_point start_{};
  // The wire's frames not told yet, each behind the master's frame it carries.
  bool wire_ = false;
  std::deque<std::vector<uint8_t>> sent_;
  std::deque<std::vector<uint8_t>> received_;
};

}  // namespace bench_host
