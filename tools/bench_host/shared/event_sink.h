// The event log: one compact JSON object per line, flushed line by line, so
// that a reader sees each event as soon as it happened and a killed run leaves
// only whole lines.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

namespace bench_host {

class EventSink {
 public:
  // Writes to `stream`, which the sink owns and closes; `name` says where the
  // events go in error messages.
  EventSink(std::FILE* stream, std::string name);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Creates or truncates the file at `path`, or takes standard output for "-"
  // (through `stdout_fd`, a descriptor the caller keeps for the events).
  // Throws InputError naming the file when it cannot be opened.
  static std::unique_ptr<EventSink> open(const std::string& path, int stdout_fd);

  // Writes `event` as one line and flushes it. Throws RuntimeFailure naming the
  // destination when the write fails (a full disk, a closed pipe).
  void write(const Json::Value& event);

  // The line `write` produces for `event`, without its line end. Text that is
  // not UTF-8 (a rule file's bytes) has each bad byte replaced by U+FFFD, so
  // that every line is valid JSON.
  static std::string line(const Json::Value& event);

 private:
  std::FILE* stream_;
  std::string name_;
};

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD (overlong forms, surrogates and code points past U+10FFFF
// included).
std::string valid_utf8(const std::string& text);

// `value` with valid_utf8 applied to every string and member name in it.
Json::Value with_valid_utf8(const Json::Value& value);

}  // namespace bench_host
