/*
 * Turns an event into one line of JSON text and pushes it to a file or to a duplicate of standard
 * output. On its way through write, an event goes to line, which checks its text for valid UTF-8,
 * repairs a copy when that check fails, and picks 15 or 17 digits for its numbers; write then adds
 * the line end and flushes. The check and the repair use the same sequence decoder, so they agree
 * on which bytes are bad. A failed open is an InputError, a failed write a RuntimeFailure.
 */
#include "event_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "shared/bench_error.h"

namespace bench_host {

namespace {

Json::StreamWriterBuilder writer_with_digits(int digits) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  b["precision"] = digits;
  return b;
}

const Json::StreamWriterBuilder& line_writer() {
  // Values are written as the shortest decimal that names them; 15 digits
  // keep that text and never show binary noise (230.1, not 230.09999999999999).
  static const Json::StreamWriterBuilder builder = writer_with_digits(15);
  return builder;
}

// A finite double beyond the largest 15-digit decimal under the double range
// would be written rounded past that range (-1.79769313486232e+308), which
// readers refuse or take for an infinity; such lines get 17 digits, which name
// every double exactly.
bool beyond_fifteen_digits(const Json::Value& value) {
  // Integers need no test, since the precision setting does not touch them. Infinities and NaN are
  // not finite and stay with the 15-digit writer.
  if (value.type() == Json::realValue) {
    const double magnitude = std::fabs(value.asDouble());
    return std::isfinite(magnitude) && magnitude > 1.79769313486231e308;
  }
  // One such number at any depth is enough, because the writer is chosen for the whole line and
  // not number by number.
  if (value.isArray() || value.isObject())
    for (const Json::Value& member : value)
      if (beyond_fifteen_digits(member)) return true;
  return false;
}

const Json::StreamWriterBuilder& writer_for(const Json::Value& event) {
  static const Json::StreamWriterBuilder exact = writer_with_digits(17);
  return beyond_fifteen_digits(event) ? exact : line_writer();
}

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t sequence_length(const unsigned char* at, std::size_t left) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of at[1] and beyond: a text ending in E2 82 has 2 bytes left of the
  // 3 it announces.
  if (left < length) return 0;
  // Only the second byte has a narrowed range. ED A0 80 would be the surrogate U+D800, and fails
  // here because A0 is above 9F.
  if (at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(bytes + at, text.size() - at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Member names count as text too; numbers, booleans and null hold none and pass.
bool all_valid_utf8(const Json::Value& value) {
  if (value.isString()) return is_valid_utf8(value.asString());
  if (value.isArray()) {
    for (const Json::Value& item : value)
      if (!all_valid_utf8(item)) return false;
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!is_valid_utf8(it.name()) || !all_valid_utf8(*it)) return false;
  }
  return true;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(bytes + at, text.size() - at);
    if (length == 0) {
      out += kReplacement;
      // Moves on by a single byte, so that a good character right after a broken sequence is kept:
      // E2 82 41 becomes two replacements and then "A".
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

Json::Value with_valid_utf8(const Json::Value& value) {
  if (value.isString()) return Json::Value(valid_utf8(value.asString()));
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(with_valid_utf8(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it)
      out[valid_utf8(it.name())] = with_valid_utf8(*it);
    return out;
  }
  return value;
}

EventSink::EventSink(std::FILE* stream, std::string name)
    : stream_(stream), name_(std::move(name)) {}

EventSink::~EventSink() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::unique_ptr<EventSink> EventSink::open(const std::string& path, int stdout_fd) {
  if (path == "-") {
    // The sink closes its stream, so it gets a descriptor of its own and the caller's stays open.
    // The 3 keeps the duplicate off the standard descriptors, and close-on-exec keeps it out of
    // programs started later.
    const int fd = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (stream == nullptr) {
      if (fd >= 0) ::close(fd);
      throw InputError(std::string("events: cannot write to standard output: ") +
                       std::strerror(errno));
    }
    return std::make_unique<EventSink>(stream, "standard output");
  }
  // The "e" opens the file close-on-exec, as for the duplicate above.
  std::FILE* stream = std::fopen(path.c_str(), "we");
  if (stream == nullptr)
    throw InputError(path + ": cannot create the event log: " + std::strerror(errno));
  return std::make_unique<EventSink>(stream, path);
}

std::string EventSink::line(const Json::Value& event) {
  if (all_valid_utf8(event)) return Json::writeString(writer_for(event), event);
  return Json::writeString(writer_for(event), with_valid_utf8(event));
}

void EventSink::write(const Json::Value& event) {
  std::string text = line(event);
  text += '\n';
  // fwrite may only fill the buffer; the flush makes a full disk show up at this event and not at
  // a later one.
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0)
    throw RuntimeFailure(name_ + ": cannot write the event log: " + std::strerror(errno));
}

}  // namespace bench_host
