/*
 * Writes events as JSON, one object to a line, to a file or to a copy of the caller's standard
 * output. open picks the target and hands the sink a stream that it then owns and closes. write
 * formats the event through line, adds the newline and flushes, so a finished event does not wait
 * in the buffer.
 */
#include "event_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench_error.h"

namespace bench_host {

namespace {

const Json::StreamWriterBuilder& line_writer() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    // An empty indentation keeps the whole value on one line, on which the line-by-line layout
    // rests.
    b["indentation"] = "";
    b["emitUTF8"] = true;
    // Values are written as the shortest decimal that names them; 15 digits
    // keep that text and never show binary noise (230.1, not 230.09999999999999).
    b["precision"] = 15;
    return b;
  }();
  return builder;
}

}  // namespace

EventSink::EventSink(std::FILE* stream, std::string name)
    : stream_(stream), name_(std::move(name)) {}

EventSink::~EventSink() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::unique_ptr<EventSink> EventSink::open(const std::string& path, int stdout_fd) {
  if (path == "-") {
    // A duplicate, numbered 3 or above, so closing the sink leaves the caller's descriptor open.
    const int fd = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (stream == nullptr) {
      if (fd >= 0) ::close(fd);
      throw InputError(std::string("events: cannot write to standard output: ") +
                       std::strerror(errno));
    }
    return std::make_unique<EventSink>(stream, "standard output");
  }
  // The w empties an existing file; the e closes the descriptor on exec.
  std::FILE* stream = std::fopen(path.c_str(), "we");
  if (stream == nullptr)
    throw InputError(path + ": cannot create the event log: " + std::strerror(errno));
  return std::make_unique<EventSink>(stream, path);
}

std::string EventSink::line(const Json::Value& event) {
  return Json::writeString(line_writer(), event);
}

void EventSink::write(const Json::Value& event) {
  std::string text = line(event);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0)
    throw RuntimeFailure(name_ + ": cannot write the event log: " + std::strerror(errno));
}

}  // namespace bench_host
