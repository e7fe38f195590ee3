/*
 * Turns the frames a Modbus master sends and receives into one text line each, written to standard
 * error or a file. On a link that reports its own wire bytes, those bytes wait in two queues, one
 * per direction, until the master's event for the same frame takes the oldest and adds its times
 * and verdict. The pairing goes by order alone, so both queues have to start empty on each link.
 * Only finish reports a failed write, so it belongs after the last line.
 */
#include "registers/line_trace.h"

#include <cerrno>
#include <cstring>

#include "shared/bench_error.h"

namespace bench_host {

namespace {

// Where a frame's unit and function sit: an MBAP header has six bytes before.
constexpr std::size_t kMbapUnit = 6;

double ms_since(SerialLink::Clock::time_point at, SerialLink::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", value);
    text += byte;
  }
  return text;
}

}  // namespace

std::string trace_line(const LineEvent& event, SerialLink::Clock::time_point start, bool mbap) {
  char head[64];
  if (event.kind == LineEvent::Kind::received) {
    std::snprintf(head, sizeof head, "%10.1f ms - %9.1f ms  recv", ms_since(event.at, start),
                  ms_since(event.last, start));
  } else {
    // The empty 15-wide field stands in for the second time, so the word after it lines up with
    // "recv": 10 + 3 + 15 columns here, 10 + 6 + 9 + 3 above, 28 either way.
    std::snprintf(head, sizeof head, "%10.1f ms%15s  %s", ms_since(event.at, start), "",
                  event.kind == LineEvent::Kind::sent ? "sent" : "----");
  }
  std::string line = head;
  if (event.kind == LineEvent::Kind::timeout)
    return line + "  " + frame_verdict_name(event.verdict);
  if (event.verdict == FrameVerdict::trailing) {
    // Bytes after a reply are no frame of their own: shown as they came.
    const std::size_t n = event.bytes.size();
    return line + "  " + bytes_text(event.bytes) + "  trailing " + std::to_string(n) +
           (n == 1 ? " byte" : " bytes");
  }
  const std::size_t unit = mbap ? kMbapUnit : 0;
  // A frame too short to hold a slave or a function is shown without that part, so no index runs
  // past its end.
  if (event.bytes.size() > unit) line += "  slave " + std::to_string(event.bytes[unit]);
  if (event.bytes.size() > unit + 1) {
    char function[16];
    std::snprintf(function, sizeof function, "  fn 0x%02X", event.bytes[unit + 1]);
    line += function;
  }
  return line + "  " + bytes_text(event.bytes) + "  " + frame_verdict_name(event.verdict);
}

LineTrace::LineTrace(const std::string& path) : path_(path) {
  if (path_.empty()) {
    stream_ = stderr;
    return;
  }
  stream_ = std::fopen(path_.c_str(), "we");
  if (stream_ == nullptr)
    throw InputError(path_ + ": cannot write the trace: " + std::strerror(errno));
}

LineTrace::~LineTrace() {
  if (stream_ != nullptr && stream_ != stderr) std::fclose(stream_);
}

void LineTrace::start(SerialLink& link) {
  start_ = link.now();
  tap(link);
}

void LineTrace::tap(SerialLink& link) {
  // Bytes left from an earlier link would be paired with the first frames of this one and shift
  // each later pair.
  sent_.clear();
  received_.clear();
  wire_ = link.set_wire_tap(this);
}

void LineTrace::put(const std::string& line) {
  if (stream_ == nullptr) return;
  std::fputs((line + "\n").c_str(), stream_);
  std::fflush(stream_);
}

void LineTrace::wire_sent(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point) {
  sent_.push_back(bytes);
}

void LineTrace::wire_received(const std::vector<uint8_t>& bytes, SerialLink::Clock::time_point at,
                              bool passed_on) {
  // A frame passed on waits here for the master's event; one not passed on has no such event to
  // claim it, so it is printed at once.
  if (passed_on) {
    received_.push_back(bytes);
    return;
  }
  // Dropped by the link itself: its transaction number is an earlier one.
  LineEvent event;
  event.kind = LineEvent::Kind::received;
  event.at = at;
  event.last = at;
  event.bytes = bytes;
  event.verdict = FrameVerdict::late;
  put(trace_line(event, start_, true));
}

void LineTrace::write(const LineEvent& event) {
  // A timeout carries no frame, so it must not take one from the queue.
  if (!wire_ || event.kind == LineEvent::Kind::timeout) {
    put(trace_line(event, start_));
    return;
  }
  // On Modbus TCP each frame the master sees came as one frame on the wire.
  std::deque<std::vector<uint8_t>>& wire = event.kind == LineEvent::Kind::sent ? sent_ : received_;
  if (wire.empty()) {
    put(trace_line(event, start_));
    return;
  }
  LineEvent shown = event;
  shown.bytes = std::move(wire.front());
  wire.pop_front();
  put(trace_line(shown, start_, true));
}

void LineTrace::finish() {
  if (stream_ == stderr || stream_ == nullptr) return;
  // The error flag has to be read before fclose, which ends the stream. Clearing the pointer
  // before the throw keeps the destructor from closing it a second time.
  const bool failed = std::ferror(stream_) != 0;
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (failed || closed != 0) throw RuntimeFailure(path_ + ": cannot write the trace");
}

}  // namespace bench_host
