#include "registers/line_trace.h"

#include <cerrno>
#include <cstring>

#include "shared/bench_error.h"

namespace bench_host {

std::string trace_line(const LineEvent& event, SerialLink::Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(event.at - start).count();
  char head[64];
  std::snprintf(head, sizeof head, "%10.1f ms  ", ms);
  std::string line = head;
  if (event.kind == LineEvent::Kind::timeout) return line + "----  " + event.verdict;
  line += event.kind == LineEvent::Kind::sent ? "sent" : "recv";
  if (!event.bytes.empty()) line += "  slave " + std::to_string(event.bytes[0]);
  if (event.bytes.size() > 1) {
    char function[16];
    std::snprintf(function, sizeof function, "  fn 0x%02X", event.bytes[1]);
    line += function;
  }
  line += " ";
  char byte[4];
  for (uint8_t value : event.bytes) {
    std::snprintf(byte, sizeof byte, " %02X", value);
    line += byte;
  }
  return line + "  " + event.verdict;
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

void LineTrace::write(const LineEvent& event) {
  const std::string line = trace_line(event, start_) + "\n";
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
}

void LineTrace::finish() {
  if (stream_ == stderr) return;
  const bool failed = std::ferror(stream_) != 0;
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (failed || closed != 0) throw RuntimeFailure(path_ + ": cannot write the trace");
}

}  // namespace bench_host
