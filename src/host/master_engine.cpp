// The master's engine: its line, its one request path and its one judge of
// every reply. Framing is left to modbus_rtu; the line to the link.
#include "master_engine.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "modbus_rtu.h"
#include "serial_link.h"

namespace {

// A quiet line drains in a few reads; a line that never stops talking is left
// to the quiet period.
constexpr int kMaxDrainReads = 16;
// A line that never falls silent must not grow what a trace is told without
// bound: a frame longer than this is told in parts.
constexpr std::size_t kLongestToldFrame = 512;

std::string hex(unsigned int value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// "read of 44 registers at 366": the request a fault belongs to.
std::string describe_read(int first, int count) {
  return "read of " + std::to_string(count) + (count == 1 ? " register at " : " registers at ") +
         std::to_string(first);
}

// "exception 2 (illegal data address) from slave 1 for the read of 2
// registers at 4144": the refusal, who sent it, and what it refused.
// "write of 1 register at 4300", "read of 2 input registers at 7": the
// request of any function a fault belongs to.
std::string describe_request(uint8_t function, int first, int count) {
  if (function == modbus_rtu::kReadHoldingRegisters) return describe_read(first, count);
  const bool input = function == modbus_rtu::kReadInputRegisters;
  return std::string(input ? "read of " : "write of ") + std::to_string(count) +
         (input ? " input" : "") + (count == 1 ? " register at " : " registers at ") +
         std::to_string(first);
}

std::string exception_detail(unsigned int code, int slave, const std::string& request) {
  const std::string meaning = modbus_rtu::exception_meaning(static_cast<uint8_t>(code));
  return "exception " + std::to_string(code) + (meaning.empty() ? "" : " (" + meaning + ")") +
         " from slave " + std::to_string(slave) + " for the " + request;
}

using Kind = LineEvent::Kind;

constexpr const char* kFrameVerdictNames[] = {
    "request",     "refused",      "ok",         "exception", "crc",
    "wrong_slave", "bad_function", "bad_length", "bad_echo",  "cut_short",
    "late",        "unsolicited",  "drained",    "trailing",  "timeout"};
static_assert(std::size(kFrameVerdictNames) == static_cast<std::size_t>(FrameVerdict::timeout) + 1,
              "one name for each verdict");

}  // namespace

const char* frame_verdict_name(FrameVerdict verdict) {
  return kFrameVerdictNames[static_cast<std::size_t>(verdict)];
}

FrameVerdict frame_verdict_of(LinkFault fault) {
  switch (fault) {
    case LinkFault::crc:
      return FrameVerdict::crc;
    case LinkFault::wrong_slave:
      return FrameVerdict::wrong_slave;
    case LinkFault::bad_function:
      return FrameVerdict::bad_function;
    case LinkFault::bad_length:
      return FrameVerdict::bad_length;
    case LinkFault::exception:
      return FrameVerdict::exception;
    case LinkFault::timeout:
      return FrameVerdict::timeout;
    case LinkFault::late:
      return FrameVerdict::late;
    case LinkFault::drained:
      return FrameVerdict::drained;
    case LinkFault::trailing:
      return FrameVerdict::trailing;
    case LinkFault::unsolicited:
    case LinkFault::noise:
      break;
  }
  return FrameVerdict::unsolicited;
}

void SPModbus::Engine::configure(int slave_address, std::chrono::milliseconds response_timeout,
                                 int quiet_period_ms) {
  slave_address_ = slave_address;
  response_timeout_ = response_timeout;
  quiet_period_ms_ = quiet_period_ms;
}

void SPModbus::Engine::report_held_frames() {
  close_reported_frame();
  if (tail_open_) close_tail();
}

std::chrono::milliseconds SPModbus::Engine::quiet_period() const {
  return quiet_period_ms_ == 0 ? response_timeout_ : std::chrono::milliseconds(quiet_period_ms_);
}

std::chrono::microseconds SPModbus::Engine::frame_silence() const {
  const int bits =
      1 + 8 + (master_.parity == ParityNone ? 0 : 1) + (master_.stop_bits == 2 ? 2 : 1);
  return modbus_rtu::frame_silence(master_.baud_rate > 0 ? master_.baud_rate : 9600, bits);
}

SPModbus::Engine::Clock::time_point SPModbus::Engine::line_now() const {
  if (SerialLink* line = master_.link()) return line->now();
  return Clock::now();
}

bool SPModbus::Engine::Engine::request(const modbus_rtu::RegisterRequest& request) {
  modbus_rtu::RegisterRequest ours = request;
  ours.slave = static_cast<uint8_t>(slave_address_);
  if (modbus_rtu::register_request_problem(ours) != nullptr) return false;
  request_function_ = ours.function;
  request_first_ = ours.first;
  request_count_ = static_cast<int>(ours.register_count());
  request_values_ = ours.values;
  if (state_ == State::awaiting) {
    // A host that abandons a request for a new one wants it on the line now:
    // what is there already is dropped, as after any fault; the old reply
    // itself may still come, so hosts that poll wait for the outcome instead.
    if (SerialLink* line = master_.link()) line->discard_input();
    return send_request(line_now());
  }
  if (settling_ && !line_settled()) {
    state_ = State::held;
    held_since_ = line_now();
    return true;
  }
  return send_request(line_now());
}

void SPModbus::Engine::line_not_silent(std::chrono::milliseconds waited) {
  report_link_error(
      LinkFault::noise,
      "the line did not fall silent within " + std::to_string(waited.count()) + " ms; the " +
          describe_request(request_function_, request_first_, request_count_) + " goes anyway");
}

SPModbus::Engine::Clock::time_point SPModbus::Engine::longest_hold_end() const {
  return held_since_ + quiet_period() + response_timeout_;
}

bool SPModbus::Engine::line_settled() {
  if (SerialLink* line = master_.link()) {
    unsigned char buffer[256];
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
      if (line_now() < quiet_from_ + quiet_period()) return false;
      const long n = line->receive(buffer, sizeof buffer, std::chrono::microseconds::zero());
      if (n <= 0) break;
      process_arrival(buffer, static_cast<unsigned long>(n), line->now());
    }
  }
  return line_now() >= quiet_from_ + quiet_period();
}

modbus_rtu::Inspection SPModbus::Engine::inspect(const uint8_t* bytes, std::size_t length,
                                                 bool* bad_echo) const {
  if (bad_echo != nullptr) *bad_echo = false;
  if (request_function_ == modbus_rtu::kReadHoldingRegisters)
    return modbus_rtu::inspect_read_response(bytes, length, static_cast<uint8_t>(slave_address_),
                                             static_cast<uint16_t>(request_count_));
  modbus_rtu::RegisterRequest request;
  request.slave = static_cast<uint8_t>(slave_address_);
  request.function = request_function_;
  request.first = static_cast<uint16_t>(request_first_);
  request.count = static_cast<uint16_t>(request_count_);
  request.values = request_values_;
  const modbus_rtu::ReplyCheck check = modbus_rtu::check_register_reply(bytes, length, request);
  using Verdict = modbus_rtu::Inspection::Verdict;
  modbus_rtu::Inspection seen;
  seen.frame_length = check.frame_length;
  seen.exception_code = check.exception_code;
  switch (check.verdict) {
    case modbus_rtu::ReplyCheck::Verdict::incomplete:
      seen.verdict = Verdict::incomplete;
      return seen;
    case modbus_rtu::ReplyCheck::Verdict::complete:
      seen.verdict = Verdict::complete;
      return seen;
    case modbus_rtu::ReplyCheck::Verdict::error:
      seen.verdict = Verdict::error;
      break;
  }
  using modbus_rtu::Fault;
  using modbus_rtu::ReplyFault;
  switch (check.fault) {
    case ReplyFault::none:
      seen.fault = Fault::none;
      break;
    case ReplyFault::wrong_slave:
      seen.fault = Fault::wrong_slave;
      break;
    case ReplyFault::bad_function:
      seen.fault = Fault::bad_function;
      break;
    case ReplyFault::bad_length:
      seen.fault = Fault::bad_length;
      break;
    case ReplyFault::bad_echo:
      seen.fault = Fault::bad_length;
      if (bad_echo != nullptr) *bad_echo = true;
      break;
    case ReplyFault::crc:
      seen.fault = Fault::crc;
      break;
    case ReplyFault::exception:
      seen.fault = Fault::exception;
      break;
  }
  return seen;
}

void SPModbus::Engine::Engine::tell(LineEvent::Kind kind, std::vector<uint8_t> bytes,
                                    Clock::time_point first, Clock::time_point last,
                                    FrameVerdict verdict) const {
  if (frame_observer_ == nullptr) return;
  LineEvent event;
  event.kind = kind;
  event.at = first;
  event.last = last;
  event.bytes = std::move(bytes);
  event.verdict = verdict;
  frame_observer_->frame_seen(event);
}

bool SPModbus::Engine::send_request(Clock::time_point now) {
  std::vector<uint8_t> frame;
  if (request_function_ == modbus_rtu::kReadHoldingRegisters) {
    const auto read = modbus_rtu::build_read_request(static_cast<uint8_t>(slave_address_),
                                                     static_cast<uint16_t>(request_first_),
                                                     static_cast<uint16_t>(request_count_));
    frame.assign(read.begin(), read.end());
  } else {
    modbus_rtu::RegisterRequest request;
    request.slave = static_cast<uint8_t>(slave_address_);
    request.function = request_function_;
    request.first = static_cast<uint16_t>(request_first_);
    request.count = static_cast<uint16_t>(request_count_);
    request.values = request_values_;
    frame = modbus_rtu::build_register_request(request);
  }
  close_reported_frame();
  // Bytes from now on belong to this request's reply: a line faster than the
  // wire (a pty) may bring it with no silence after the last response.
  if (tail_open_) {
    tail_open_ = false;
    report_tail();
  }
  settling_ = false;
  state_ = State::awaiting;
  deadline_ = now + response_timeout_;
  frame_.clear();
  frame_gaps_.clear();
  frame_rejected_ = false;
  dropped_frames_ = 0;
  dropped_bytes_ = 0;
  timed_out_ = false;
  const bool sent = master_.SendData(frame.data(), frame.size()) == static_cast<int>(frame.size());
  tell(Kind::sent, frame, now, now, sent ? FrameVerdict::request : FrameVerdict::refused);
  return sent;
}

int SPModbus::Engine::process_arrival(const unsigned char* bytes, unsigned long length,
                                      Clock::time_point arrived) {
  if (bytes == nullptr || length == 0) return 0;
  const bool new_frame = !any_byte_ || arrived - last_byte_ > frame_silence();
  if (new_frame) close_reported_frame();
  any_byte_ = true;
  if (arrived > last_byte_) last_byte_ = arrived;
  if (tail_open_ && new_frame) close_tail();
  if (tail_open_ && state_ != State::awaiting) {
    tail_bytes_ += length;
    if (frame_observer_ != nullptr && tail_data_.size() < kLongestToldFrame)
      tail_data_.insert(tail_data_.end(), bytes, bytes + length);
    return 0;
  }
  if (state_ == State::awaiting) return receive_response(bytes, length, arrived, new_frame);
  if (settling_) {
    drain(bytes, length, arrived, new_frame);
    return 0;
  }
  if (frame_observer_ != nullptr) {
    closing_.assign(bytes, bytes + length);
    closing_first_ = arrived;
    closing_verdict_ = FrameVerdict::unsolicited;
  }
  fail(arrived, LinkFault::unsolicited, "no request outstanding; first byte " + hex(bytes[0], 2));
  return 0;
}

void SPModbus::Engine::drain(const unsigned char* bytes, unsigned long length,
                             Clock::time_point arrived, bool new_frame) {
  if (arrived > quiet_from_) quiet_from_ = arrived;
  if (frame_observer_ != nullptr) {
    if (closing_.size() >= kLongestToldFrame) close_reported_frame();
    if (closing_.empty()) {
      closing_first_ = arrived;
      closing_verdict_ = FrameVerdict::drained;
    }
    closing_.insert(closing_.end(), bytes, bytes + length);
  }
  if (new_frame)
    report_link_error(
        LinkFault::drained,
        "a frame while the line settles after a fault; first byte " + hex(bytes[0], 2));
}

int SPModbus::Engine::receive_response(const unsigned char* bytes, unsigned long length,
                                       Clock::time_point arrived, bool new_frame) {
  if (new_frame && !frame_.empty()) {
    // A silence inside what may still be the response only marks where it may
    // split: a line can hand one frame over in bursts whose reads are further
    // apart than any silence on the wire (a UART's receive FIFO, a USB
    // adapter's latency timer). The bytes are judged together first, and apart
    // at the silence when together they cannot be the response.
    if (frame_rejected_)
      close_frame();
    else
      frame_gaps_.push_back(frame_.size());
  }
  // Bytes that follow a taken response with no silence may still be its
  // tail, even though the next request is out: no reply to it can start
  // that soon.
  if (frame_.empty()) {
    frame_follows_response_ = tail_open_;
    frame_first_ = arrived;
  }
  frame_.insert(frame_.end(), bytes, bytes + length);
  if (frame_rejected_) return 0;
  for (;;) {
    const Judgement judgement = judge_frame(arrived);
    if (judgement != Judgement::split) return judgement == Judgement::taken ? 1 : 0;
    split_at_first_gap();
  }
}

bool SPModbus::Engine::follows_as_reply(std::size_t response_length) const {
  if (frame_.size() < response_length + 2) return false;
  const auto function =
      static_cast<uint8_t>(frame_[response_length + 1] & ~modbus_rtu::kExceptionFlag);
  return frame_[response_length] == slave_address_ && function == request_function_;
}

bool SPModbus::Engine::tail_is_response() const {
  for (const std::size_t gap : frame_gaps_) {
    const modbus_rtu::Inspection tail = inspect(frame_.data() + gap, frame_.size() - gap);
    if (tail.verdict == modbus_rtu::Inspection::Verdict::complete &&
        tail.frame_length == frame_.size() - gap)
      return true;
  }
  return false;
}

void SPModbus::Engine::split_at_first_gap() {
  const std::size_t gap = frame_gaps_.front();
  frame_gaps_.erase(frame_gaps_.begin());
  std::vector<uint8_t> rest(frame_.begin() + static_cast<std::ptrdiff_t>(gap), frame_.end());
  frame_.resize(gap);
  close_frame();
  frame_ = std::move(rest);
  for (std::size_t& later : frame_gaps_) later -= gap;
}

SPModbus::Engine::Judgement SPModbus::Engine::judge_frame(Clock::time_point arrived) {
  const auto count = static_cast<uint16_t>(request_count_);
  bool bad_echo = false;
  const modbus_rtu::Inspection seen = inspect(frame_.data(), frame_.size(), &bad_echo);

  using Verdict = modbus_rtu::Inspection::Verdict;
  if (seen.verdict == Verdict::incomplete)
    return tail_is_response() ? Judgement::split : Judgement::waiting;
  if (seen.verdict == Verdict::complete && follows_as_reply(seen.frame_length)) {
    // Our slave's address and function right behind the response: not a
    // turnaround tail but a second reply, so the first may be a stale one
    // with the answer behind it. Neither is taken.
    close_frame_as(FrameVerdict::unsolicited);
    fail(arrived, LinkFault::unsolicited,
         std::to_string(frame_.size() - seen.frame_length) + " more bytes with no silence after " +
             "the response to " +
             describe_request(request_function_, request_first_, request_count_) + "; first byte " +
             hex(frame_[seen.frame_length], 2));
    return Judgement::ended;
  }
  if (seen.verdict == Verdict::complete) {
    if (dropped_frames_ > 0)
      report_link_error(
          LinkFault::noise,
          std::to_string(dropped_frames_) + (dropped_frames_ == 1 ? " frame" : " frames") + " of " +
              std::to_string(dropped_bytes_) + " bytes dropped before the response to " +
              describe_request(request_function_, request_first_, request_count_) +
              "; last: " + link_fault_name(dropped_kind_) + ": " + dropped_detail_);
    const bool read = request_function_ == modbus_rtu::kReadHoldingRegisters ||
                      request_function_ == modbus_rtu::kReadInputRegisters;
    if (read) modbus_rtu::decode_registers(frame_.data(), count, master_.register_table.data());
    take_answer(seen.frame_length, arrived, FrameVerdict::ok);
    unanswered_count_ = 0;
    frame_.clear();
    frame_gaps_.clear();
    // Idle before the hand-over: process_payload may send the next request.
    state_ = State::idle;
    if (!read) {
      master_.process_payload(tab_none, 0);
    } else {
      master_.process_payload(request_function_ == modbus_rtu::kReadInputRegisters
                                  ? tab_input_registers
                                  : tab_holding_registers,
                              count);
    }
    return Judgement::taken;
  }

  LinkFault kind = LinkFault::timeout;
  std::string detail;
  switch (seen.fault) {
    case modbus_rtu::Fault::exception:
      exception_code_ = seen.exception_code;
      take_answer(seen.frame_length, arrived, FrameVerdict::exception);
      fail(arrived, LinkFault::exception,
           exception_detail(seen.exception_code, frame_[0],
                            describe_request(request_function_, request_first_, request_count_)));
      return Judgement::ended;
    case modbus_rtu::Fault::bad_length: {
      if (bad_echo) {
        // A write's reply, whole and with a good CRC, confirming another
        // address, value or count: our slave answered something else.
        take_answer(seen.frame_length, arrived, FrameVerdict::bad_echo);
        fail(arrived, LinkFault::bad_length,
             "the reply from slave " + std::to_string(frame_[0]) + " does not echo the " +
                 describe_request(request_function_, request_first_, request_count_));
        return Judgement::ended;
      }
      // With a good CRC this is our slave answering another request.
      const std::size_t claimed = modbus_rtu::read_response_length(0) + frame_[2];
      if (frame_.size() < claimed)
        return tail_is_response() ? Judgement::split : Judgement::waiting;
      kind = LinkFault::bad_length;
      detail = "expected " + std::to_string(2 * count) + " bytes of registers, got " +
               std::to_string(frame_[2]) + ", from slave " + std::to_string(frame_[0]) +
               " for the " + describe_request(request_function_, request_first_, request_count_);
      if (modbus_rtu::crc_matches(frame_.data(), claimed)) {
        if (unanswered_count_ > 0 && frame_[2] == 2 * unanswered_count_) {
          // The reply to the request before, which ended without one: it
          // cannot be this one's, so the response is awaited on. What came
          // right behind it, with no silence (a meter answering the two
          // requests back to back), is judged on its own.
          report_link_error(
              LinkFault::late,
              "the response to the earlier " + describe_read(unanswered_first_, unanswered_count_) +
                  " came while awaiting the response to " +
                  describe_request(request_function_, request_first_, request_count_) +
                  "; dropped");
          unanswered_count_ = 0;
          tell(Kind::received,
               std::vector<uint8_t>(frame_.begin(),
                                    frame_.begin() + static_cast<std::ptrdiff_t>(claimed)),
               frame_first_, arrived, FrameVerdict::late);
          frame_.erase(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(claimed));
          frame_first_ = arrived;
          std::vector<std::size_t> gaps;
          for (const std::size_t gap : frame_gaps_)
            if (gap > claimed) gaps.push_back(gap - claimed);
          frame_gaps_ = std::move(gaps);
          return frame_.empty() ? Judgement::waiting : judge_frame(arrived);
        }
        take_answer(claimed, arrived, FrameVerdict::bad_length);
        fail(arrived, kind, detail);
        return Judgement::ended;
      }
      break;
    }
    case modbus_rtu::Fault::wrong_slave:
      kind = LinkFault::wrong_slave;
      detail = "reply from slave " + std::to_string(frame_[0]) + " for the " +
               describe_request(request_function_, request_first_, request_count_) + " to slave " +
               std::to_string(slave_address_);
      break;
    case modbus_rtu::Fault::bad_function:
      kind = LinkFault::bad_function;
      detail = "function code " + hex(frame_[1], 2);
      break;
    case modbus_rtu::Fault::crc: {
      const std::size_t n = seen.frame_length;
      const unsigned int received = frame_[n - 2] | static_cast<unsigned int>(frame_[n - 1]) << 8;
      kind = LinkFault::crc;
      detail = "CRC " + hex(received, 4) + " received, " +
               hex(modbus_rtu::crc16(frame_.data(), n - 2), 4) + " computed, in a reply for the " +
               describe_request(request_function_, request_first_, request_count_);
      break;
    }
    case modbus_rtu::Fault::none:
      return Judgement::waiting;
  }
  // Together the bytes could be noise; apart at a silence they may not be.
  if (!frame_gaps_.empty()) return Judgement::split;
  reject_frame(kind, detail);
  return Judgement::ended;
}

void SPModbus::Engine::reject_frame(LinkFault kind, const std::string& detail) {
  frame_rejected_ = true;
  frame_kind_ = kind;
  frame_detail_ = detail;
}

std::string SPModbus::Engine::incomplete_detail(std::size_t received) const {
  const std::size_t expected =
      modbus_rtu::read_response_length(static_cast<uint16_t>(request_count_));
  return "incomplete response to " +
         describe_request(request_function_, request_first_, request_count_) + " within " +
         std::to_string(response_timeout_.count()) + " ms: " + std::to_string(received) + " of " +
         std::to_string(expected) + " bytes";
}

void SPModbus::Engine::close_frame_as(FrameVerdict verdict) {
  tell(Kind::received, frame_, frame_first_, last_byte_, verdict);
}

void SPModbus::Engine::take_answer(std::size_t length, Clock::time_point arrived,
                                   FrameVerdict verdict) {
  length = std::min(length, frame_.size());
  const auto end = frame_.begin() + static_cast<std::ptrdiff_t>(length);
  if (frame_observer_ != nullptr)
    tell(Kind::received, std::vector<uint8_t>(frame_.begin(), end), frame_first_, arrived, verdict);
  // Bytes after the answer with no silence between (an adapter's turnaround,
  // a meter that pads its replies) are its tail: dropped until the line falls
  // silent, and reported once then. A line faster than the wire (a pty) may
  // leave no silence before the next answer: the last tail is reported before
  // this one starts.
  if (tail_open_) report_tail();
  tail_open_ = true;
  tail_bytes_ = frame_.size() - length;
  tail_data_.assign(end, frame_.end());
  tail_read_ = describe_request(request_function_, request_first_, request_count_);
}

void SPModbus::Engine::close_reported_frame() {
  if (closing_.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(closing_);
  tell(Kind::received, std::move(bytes), closing_first_, last_byte_, closing_verdict_);
}

void SPModbus::Engine::close_frame() {
  tell(Kind::received, frame_, frame_first_, last_byte_,
       frame_rejected_ ? frame_verdict_of(frame_kind_) : FrameVerdict::cut_short);
  ++dropped_frames_;
  dropped_bytes_ += frame_.size();
  // The start of a response cut short says most about a transaction that
  // then times out; otherwise the last frame dropped does.
  if (!frame_rejected_) {
    dropped_kind_ = LinkFault::timeout;
    dropped_detail_ = incomplete_detail(frame_.size());
  } else if (dropped_kind_ != LinkFault::timeout || dropped_frames_ == 1) {
    dropped_kind_ = frame_kind_;
    dropped_detail_ = frame_detail_;
  }
  frame_.clear();
  frame_rejected_ = false;
}

bool SPModbus::Engine::check_response_timeout(Clock::time_point now) {
  if (tail_open_ && now - last_byte_ > frame_silence()) close_tail();
  if (!closing_.empty() && now - last_byte_ > frame_silence()) close_reported_frame();
  if (state_ == State::held) {
    if (now >= quiet_from_ + quiet_period() && line_settled()) {
      send_request(line_now());
    } else if (now >= longest_hold_end()) {
      report_link_error(
          LinkFault::noise,
          "the line did not fall quiet for " + std::to_string(quiet_period().count()) +
              " ms within " + std::to_string((quiet_period() + response_timeout_).count()) +
              " ms; the " + describe_request(request_function_, request_first_, request_count_) +
              " goes anyway");
      settling_ = false;
      send_request(line_now());
    }
    return false;
  }
  if (state_ != State::awaiting || now < deadline_) return false;
  while (!frame_gaps_.empty()) split_at_first_gap();
  if (!frame_.empty()) close_frame();
  tell(Kind::timeout, {}, now, now, FrameVerdict::timeout);
  timed_out_ = true;
  if (dropped_frames_ > 0) {
    fail(now, dropped_kind_, dropped_detail_);
  } else {
    fail(now, LinkFault::timeout,
         "no response to " + describe_request(request_function_, request_first_, request_count_) +
             " within " + std::to_string(response_timeout_.count()) + " ms");
  }
  return true;
}

bool SPModbus::Engine::response_deadline(Clock::time_point& deadline) const {
  if (state_ == State::awaiting) {
    deadline = deadline_;
    return true;
  }
  if (state_ == State::held) {
    deadline = std::min(quiet_from_ + quiet_period(), longest_hold_end());
    return true;
  }
  return false;
}

void SPModbus::Engine::fail(Clock::time_point at, LinkFault kind, const std::string& detail) {
  // Settling first: whatever the receivers do, the rest of the bad frame is
  // drained and a request they ask for waits for a quiet line.
  if (state_ == State::awaiting) {
    unanswered_first_ = request_first_;
    unanswered_count_ = request_count_;
  }
  state_ = State::idle;
  frame_.clear();
  frame_gaps_.clear();
  frame_rejected_ = false;
  settling_ = true;
  quiet_from_ = any_byte_ && last_byte_ > at ? last_byte_ : at;
  report_link_error(kind, detail);
  master_.on_error();
}

void SPModbus::Engine::report_link_error(LinkFault kind, const std::string& detail) {
  if (auto receiver = master_.controller()) receiver->on_link_error(master_, kind, detail);
}

void SPModbus::Engine::close_tail() {
  // What was taken for the start of the next frame arrived with no silence
  // after the response: it belongs to the tail too.
  if (frame_follows_response_ && state_ == State::awaiting) {
    tail_bytes_ += frame_.size();
    tail_data_.insert(tail_data_.end(), frame_.begin(), frame_.end());
    frame_.clear();
    frame_gaps_.clear();
    frame_rejected_ = false;
  }
  frame_follows_response_ = false;
  tail_open_ = false;
  report_tail();
}

void SPModbus::Engine::report_tail() {
  if (tail_bytes_ == 0) return;
  const std::size_t bytes = tail_bytes_;
  tail_bytes_ = 0;
  std::vector<uint8_t> data;
  data.swap(tail_data_);
  tell(Kind::received, std::move(data), last_byte_, last_byte_, FrameVerdict::trailing);
  report_link_error(LinkFault::trailing, std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                                             " with no silence after the response to " +
                                             tail_read_ + "; dropped");
}
