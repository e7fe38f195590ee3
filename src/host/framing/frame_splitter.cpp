#include "frame_splitter.h"

#include <algorithm>

namespace modbus_rtu {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kFixedFrameLength = 8;  // reads, function 6, write replies
constexpr std::size_t kMinReplyLength = 5;
// Bytes appended before the front is decided: bounds the work of dropping
// noise byte by byte, whatever the chunk's size.
constexpr std::size_t kSliceLength = 256;
// The longest RTU frame: address, PDU of up to 253 bytes, CRC.
constexpr std::size_t kMaxFrameLength = 256;

bool is_register_function(uint8_t function) {
  return function == kReadHoldingRegisters || function == kReadInputRegisters ||
         function == kWriteSingleRegister || function == kWriteMultipleRegisters;
}

bool is_read(uint8_t function) {
  return function == kReadHoldingRegisters || function == kReadInputRegisters;
}

// The length a frame of this shape has, once `header` bytes are there.
struct Length {
  bool fits = false;       // the first bytes can start such a frame
  std::size_t header = 0;  // bytes needed to know the length
  std::size_t length = 0;  // 0 until they are there
};

Length request_length(const uint8_t* b, std::size_t n) {
  Length result;
  if (b[0] > 247 || !is_register_function(b[1])) return result;
  result.fits = true;
  if (b[1] != kWriteMultipleRegisters) {
    result.header = 2;
    result.length = kFixedFrameLength;
    return result;
  }
  result.header = 7;  // slave, function, first, count, byte count
  if (n >= result.header) result.length = 9u + b[6];
  return result;
}

Length reply_length(const uint8_t* b, std::size_t n) {
  Length result;
  if (b[0] < 1 || b[0] > 247) return result;
  const uint8_t function = static_cast<uint8_t>(b[1] & ~kExceptionFlag);
  if (!is_register_function(function)) return result;
  result.fits = true;
  result.header = 2;
  if ((b[1] & kExceptionFlag) != 0) {
    result.length = kMinReplyLength;
  } else if (!is_read(function)) {
    result.length = kFixedFrameLength;
  } else {
    result.header = 3;
    if (n >= result.header) result.length = kMinReplyLength + b[2];
  }
  return result;
}

// A frame of a register function starts at `b` and is whole, CRC and all.
bool whole_frame_at(const uint8_t* b, std::size_t n) {
  for (const Length& shape : {request_length(b, n), reply_length(b, n)})
    if (shape.fits && shape.length != 0 && shape.length <= n && crc_matches(b, shape.length))
      return true;
  return false;
}

bool parse_request(const uint8_t* frame, std::size_t length, RegisterRequest& request) {
  if (frame[0] != 0) return parse_register_request(frame, length, request);
  // A broadcast write: judged as if addressed, then given back its address 0.
  std::vector<uint8_t> addressed(frame, frame + length);
  addressed[0] = 1;
  const uint16_t crc = crc16(addressed.data(), length - 2);
  addressed[length - 2] = static_cast<uint8_t>(crc & 0xFFu);
  addressed[length - 1] = static_cast<uint8_t>(crc >> 8);
  if (frame[1] == kReadHoldingRegisters || frame[1] == kReadInputRegisters) return false;
  if (!parse_register_request(addressed.data(), length, request)) return false;
  request.slave = 0;
  return true;
}

}  // namespace

ListenTiming listen_timing(int baud_rate, int bits_per_character,
                           std::chrono::milliseconds response_timeout) {
  ListenTiming timing;
  timing.frame_silence = frame_silence(baud_rate, bits_per_character);
  timing.character_time =
      microseconds((1000000LL * bits_per_character + baud_rate - 1) / baud_rate);
  timing.line_idle = std::max(microseconds(20000), 2 * timing.frame_silence);
  timing.response_timeout = response_timeout;
  return timing;
}

const char* outcome_name(HeardTransaction::Outcome outcome) {
  using Outcome = HeardTransaction::Outcome;
  switch (outcome) {
    case Outcome::ok:
      return "ok";
    case Outcome::exception:
      return "exception";
    case Outcome::no_reply:
      return "no reply";
    case Outcome::crc:
      return "crc";
    case Outcome::bad_length:
      return "bad_length";
    case Outcome::bad_echo:
      return "bad_echo";
    case Outcome::broadcast:
      return "broadcast";
    case Outcome::unsolicited:
      return "unsolicited";
    case Outcome::noise:
      return "noise";
    case Outcome::other:
      return "other";
  }
  return "?";
}

FrameSplitter::FrameSplitter(const ListenTiming& timing) : timing_(timing) {}

void FrameSplitter::feed(const uint8_t* bytes, std::size_t length, microseconds at,
                         std::vector<HeardTransaction>& out) {
  if (length == 0) return;
  // The chunk's first byte came about one character per byte before its last.
  const microseconds start = at - timing_.character_time * static_cast<long>(length - 1);
  quiet(start, out);
  const bool silence_before =
      last_arrival_.has_value() && start - *last_arrival_ >= timing_.frame_silence;
  // Each byte is timed one character after the one before, never before the
  // last byte heard: the same times whether the chunk comes whole or in pieces.
  microseconds latest = last_arrival_.value_or(start);
  for (std::size_t offset = 0; offset < length; offset += kSliceLength) {
    const std::size_t slice = std::min(kSliceLength, length - offset);
    for (std::size_t i = offset; i < offset + slice; ++i) {
      latest = std::max(latest, at - timing_.character_time * static_cast<long>(length - 1 - i));
      bytes_.push_back(bytes[i]);
      times_.push_back(latest);
      after_silence_.push_back(i == 0 && silence_before);
    }
    last_arrival_ = latest;
    decide(false, out);
  }
}

void FrameSplitter::quiet(microseconds now, std::vector<HeardTransaction>& out) {
  if (last_arrival_ && now - *last_arrival_ >= timing_.line_idle) {
    decide(true, out);
    flush_noise(out);
  }
  if (pending_ && bytes_.empty() && now - pending_->request_end > timing_.response_timeout)
    close_pending(out);
}

void FrameSplitter::finish(std::vector<HeardTransaction>& out) {
  decide(true, out);
  flush_noise(out);
  close_pending(out);
}

void FrameSplitter::decide(bool final, std::vector<HeardTransaction>& out) {
  while (!bytes_.empty() && decide_one(final, out)) {
  }
}

bool FrameSplitter::decide_one(bool final, std::vector<HeardTransaction>& out) {
  const uint8_t* b = bytes_.data();
  const std::size_t n = bytes_.size();
  if (n < 2 && !final) return false;

  enum class Role { answer, request, unsolicited };
  struct Candidate {
    Role role;
    Length length;
  };
  std::vector<Candidate> candidates;
  bool answer_header = false;
  if (n >= 2) {
    if (pending_ && b[0] == pending_->request->slave &&
        (b[1] == pending_->request->function ||
         b[1] == (pending_->request->function | kExceptionFlag))) {
      answer_header = true;
      candidates.push_back({Role::answer, reply_length(b, n)});
    }
    candidates.push_back({Role::request, request_length(b, n)});
    candidates.push_back({Role::unsolicited, reply_length(b, n)});
  }

  // Shapes are tried in the order of the turn; one that still needs bytes
  // holds the decision, so that it never depends on how many are there yet.
  std::size_t answer_full_length = 0;
  for (const Candidate& candidate : candidates) {
    if (!candidate.length.fits) continue;
    if (candidate.length.length == 0 || candidate.length.length > n) {
      if (!final) return false;
      continue;
    }
    const std::size_t length = candidate.length.length;
    if (crc_matches(b, length)) {
      if (candidate.role == Role::answer)
        take_reply(length, out);
      else if (candidate.role == Role::request)
        take_request(length, out);
      else
        take_lone(HeardTransaction::Outcome::unsolicited, length, out);
      return true;
    }
    if (candidate.role == Role::answer) answer_full_length = length;
  }

  // No shape fits. A whole reply with a bad CRC is the damaged answer, cut
  // short at a silence inside it.
  if (answer_full_length != 0) {
    const std::size_t silence = first_silence(answer_full_length);
    take_reply(silence != 0 ? silence : answer_full_length, out);
    return true;
  }
  // Otherwise the bytes up to the next silence are one bad frame; only the
  // first kMaxFrameLength bytes are looked at, so that the cut never depends
  // on how many bytes are there yet.
  const std::size_t silence = first_silence(std::min(n, kMaxFrameLength));
  const std::size_t segment = silence != 0 ? silence : final ? n : 0;
  if (segment != 0) {
    // A whole frame further in: the bytes before it are noise.
    for (std::size_t q = 1; q + 4 <= segment; ++q) {
      if (whole_frame_at(b + q, segment - q)) {
        drop_noise(q);
        return true;
      }
    }
    take_bad_frame(segment, answer_header, out);
    return true;
  }
  if (n >= kMaxFrameLength) {
    drop_noise(1);
    return true;
  }
  return false;
}

void FrameSplitter::take_bad_frame(std::size_t length, bool answer_header,
                                   std::vector<HeardTransaction>& out) {
  const uint8_t* b = bytes_.data();
  if (answer_header) {
    take_reply(length, out);
  } else if (length >= 4 && crc_matches(b, length)) {
    take_lone(HeardTransaction::Outcome::other, length, out);
  } else if (length >= 2 && request_length(b, length).fits) {
    take_lone(HeardTransaction::Outcome::crc, length, out);
  } else {
    drop_noise(length);
  }
}

void FrameSplitter::take_request(std::size_t length, std::vector<HeardTransaction>& out) {
  RegisterRequest request;
  if (!parse_request(bytes_.data(), length, request)) {
    take_lone(HeardTransaction::Outcome::other, length, out);
    return;
  }
  flush_noise(out);
  close_pending(out);
  HeardTransaction heard;
  heard.request = request;
  heard.request_bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
  heard.request_start = times_.front();
  heard.request_end = times_[length - 1];
  consume(length);
  if (request.slave == 0) {
    heard.outcome = HeardTransaction::Outcome::broadcast;
    out.push_back(std::move(heard));
  } else {
    pending_ = std::move(heard);
  }
}

void FrameSplitter::take_reply(std::size_t length, std::vector<HeardTransaction>& out) {
  flush_noise(out);
  HeardTransaction heard = std::move(*pending_);
  pending_.reset();
  heard.reply_bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
  heard.reply_end = times_[length - 1];
  const ReplyCheck check = check_register_reply(bytes_.data(), length, *heard.request);
  using Outcome = HeardTransaction::Outcome;
  heard.outcome = Outcome::crc;
  if (check.verdict == ReplyCheck::Verdict::complete && check.frame_length == length) {
    heard.outcome = Outcome::ok;
  } else if (check.verdict == ReplyCheck::Verdict::error && check.frame_length == length) {
    if (check.fault == ReplyFault::exception) {
      heard.outcome = Outcome::exception;
      heard.exception_code = check.exception_code;
    } else if (check.fault == ReplyFault::bad_echo) {
      heard.outcome = Outcome::bad_echo;
    }
  } else if (check.verdict == ReplyCheck::Verdict::error && check.fault == ReplyFault::bad_length &&
             crc_matches(bytes_.data(), length)) {
    heard.outcome = Outcome::bad_length;
  }
  consume(length);
  out.push_back(std::move(heard));
}

void FrameSplitter::take_lone(HeardTransaction::Outcome outcome, std::size_t length,
                              std::vector<HeardTransaction>& out) {
  flush_noise(out);
  HeardTransaction heard;
  heard.outcome = outcome;
  heard.request_bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
  heard.request_start = times_.front();
  heard.request_end = times_[length - 1];
  consume(length);
  out.push_back(std::move(heard));
}

void FrameSplitter::drop_noise(std::size_t length) {
  if (noise_.request_bytes.empty()) noise_.request_start = times_.front();
  noise_.request_end = times_[length - 1];
  noise_.request_bytes.insert(noise_.request_bytes.end(), bytes_.begin(),
                              bytes_.begin() + static_cast<long>(length));
  consume(length);
}

void FrameSplitter::flush_noise(std::vector<HeardTransaction>& out) {
  if (noise_.request_bytes.empty()) return;
  noise_.outcome = HeardTransaction::Outcome::noise;
  out.push_back(std::move(noise_));
  noise_ = HeardTransaction{};
}

void FrameSplitter::close_pending(std::vector<HeardTransaction>& out) {
  if (!pending_) return;
  flush_noise(out);
  pending_->outcome = HeardTransaction::Outcome::no_reply;
  out.push_back(std::move(*pending_));
  pending_.reset();
}

void FrameSplitter::consume(std::size_t length) {
  const auto count = static_cast<long>(length);
  bytes_.erase(bytes_.begin(), bytes_.begin() + count);
  times_.erase(times_.begin(), times_.begin() + count);
  after_silence_.erase(after_silence_.begin(), after_silence_.begin() + count);
}

std::size_t FrameSplitter::first_silence(std::size_t limit) const {
  for (std::size_t p = 1; p < limit && p < after_silence_.size(); ++p)
    if (after_silence_[p]) return p;
  return 0;
}

}  // namespace modbus_rtu
