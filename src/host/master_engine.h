// The master's engine: the line as the master keeps it and the one judge of
// every reply, behind SPModbus. The runtime reaches it through
// SPModbus::engine() for what a plug-in never sees: requests of functions 4, 6
// and 16, the observer of the frames, the outcome of the last transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/link_fault.h"
#include "host/spmodbus.h"
#include "register_frames.h"

// The master's verdict on a frame it sent or received.
enum class FrameVerdict {
  request,       // a request sent
  refused,       // a request the line did not take
  ok,            // the answer, taken
  exception,     // an exception reply from our slave
  crc,           // a frame whose CRC does not match
  wrong_slave,   // a frame from another slave address
  bad_function,  // a frame with another function code
  bad_length,    // our slave's answer with another byte count
  bad_echo,      // a write's reply confirming something else
  cut_short,     // fell silent before it was whole
  late,          // the reply to an earlier request
  unsolicited,   // no request outstanding, or a second reply right behind the first
  drained,       // while the line settled after a fault
  trailing,      // bytes right after a reply, with no silence
  timeout,       // the response time-out ended the transaction (no bytes)
};

// The verdict's word as traces show it ("ok", "wrong_slave", ...).
const char* frame_verdict_name(FrameVerdict verdict);

// The verdict on a frame dropped for `fault` (crc, wrong_slave, bad_function,
// bad_length; the other kinds end or drop frames with verdicts of their own).
FrameVerdict frame_verdict_of(LinkFault fault);

// One frame on the line, with the master's verdict on it.
struct LineEvent {
  enum class Kind {
    sent,      // a request
    received,  // bytes received, with the verdict on them
    timeout,   // the response time-out ended the transaction (no bytes)
  };
  Kind kind = Kind::sent;
  // The first byte's arrival (the send for a request), and the last byte's.
  SPModbus::Clock::time_point at{};
  SPModbus::Clock::time_point last{};
  std::vector<uint8_t> bytes;
  // sent: request or refused; received: any but those and timeout; timeout:
  // timeout.
  FrameVerdict verdict = FrameVerdict::request;
};

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void frame_seen(const LineEvent& event) = 0;
};

class SPModbus::Engine {
 public:
  using Clock = SPModbus::Clock;

  explicit Engine(SPModbus& master) : master_(master) {}

  // The one way a request goes out, for every function: `request` (3, 4, 6
  // or 16; its slave is the master's) replaces the one outstanding. A request
  // still awaited is abandoned (the unread input flushed) and the new one sent
  // at once; while the line settles after a fault it is held; otherwise it is
  // sent now. False when it cannot go out or the line refused the frame (it
  // then stays outstanding and its time-out reports it).
  bool request(const modbus_rtu::RegisterRequest& request);

  // Every frame the master sends or receives from now on goes to `observer`
  // (null: none). The observer must outlive its use.
  void observe(FrameObserver* observer) { frame_observer_ = observer; }

  // The outcome of the last transaction.
  uint8_t function() const { return request_function_; }
  bool timed_out() const { return timed_out_; }
  uint8_t exception_code() const { return exception_code_; }
  // Frames dropped during the last transaction before it ended.
  int dropped_frames() const { return dropped_frames_; }

  // Tells now what the master holds back until the line falls silent: the
  // rest of a frame judged already, a response's tail.
  void report_held_frames();

  // The transport settings InitSetting validated.
  void configure(int slave_address, std::chrono::milliseconds response_timeout,
                 int quiet_period_ms);

  // What SPModbus's members of the same names do.
  int process_arrival(const unsigned char* bytes, unsigned long length, Clock::time_point arrived);
  bool check_response_timeout(Clock::time_point now);
  bool response_deadline(Clock::time_point& deadline) const;
  void line_not_silent(std::chrono::milliseconds waited);
  bool transaction_pending() const { return state_ != State::idle; }
  bool line_settling() const { return settling_; }
  int slave_address() const { return slave_address_; }
  std::chrono::milliseconds response_timeout() const { return response_timeout_; }
  int quiet_period_ms() const { return quiet_period_ms_; }
  std::chrono::milliseconds quiet_period() const;
  std::chrono::microseconds frame_silence() const;
  Clock::time_point line_now() const;

 private:
  enum class State { idle, awaiting, held };
  enum class Judgement { waiting, taken, ended, split };

  // The judge of `bytes` as the reply to the request outstanding. A write's
  // reply that does not echo the request is a bad_length with `bad_echo` set.
  modbus_rtu::Inspection inspect(const uint8_t* bytes, std::size_t length,
                                 bool* bad_echo = nullptr) const;
  // Tells the observer, if any, of a frame.
  void tell(LineEvent::Kind kind, std::vector<uint8_t> bytes, Clock::time_point first,
            Clock::time_point last, FrameVerdict verdict) const;

  bool send_request(Clock::time_point now);
  // True when the quiet period has passed; reads and drains first whatever the
  // host has not read off the line yet.
  bool line_settled();
  // How long a held request waits for a quiet line at the most.
  Clock::time_point longest_hold_end() const;
  int receive_response(const unsigned char* bytes, unsigned long length, Clock::time_point arrived,
                       bool new_frame);
  // Judges the frame being received as the answer. `split`: not as it stands,
  // but maybe apart at its first silence.
  Judgement judge_frame(Clock::time_point arrived);
  // The bytes after one of the frame's silences are exactly the answer.
  bool tail_is_response() const;
  // The bytes after the response's `response_length` start another reply
  // from our slave (its address, then the function or its exception form).
  bool follows_as_reply(std::size_t response_length) const;
  // The bytes before the frame's first silence become a frame of their own,
  // cut short and dropped; the frame goes on from the silence.
  void split_at_first_gap();
  void drain(const unsigned char* bytes, unsigned long length, Clock::time_point arrived,
             bool new_frame);
  // The frame being received is not the answer: its rest is dropped with it.
  void reject_frame(LinkFault kind, const std::string& detail);
  // The frame being received ended in silence without being the answer.
  void close_frame();
  // The frame being received is told with `verdict` as it stands.
  void close_frame_as(FrameVerdict verdict);
  // The first `length` bytes of the frame being received are our slave's
  // whole answer: they are told with `verdict`, and the rest is its tail.
  void take_answer(std::size_t length, Clock::time_point arrived, FrameVerdict verdict);
  // The frame given a verdict earlier has ended: it is told.
  void close_reported_frame();
  // Ends the transaction: the line settles, the fault is reported to the
  // controller, then on_error runs.
  void fail(Clock::time_point at, LinkFault kind, const std::string& detail);
  // The line fell silent after a response: its tail, if any, is reported.
  void close_tail();
  // Reports the tail counted so far, if any.
  void report_tail();
  // Reports a fault to the controller only; the transaction state is left alone.
  void report_link_error(LinkFault kind, const std::string& detail);
  std::string incomplete_detail(std::size_t received) const;

  SPModbus& master_;

  State state_ = State::idle;
  int slave_address_ = kDefaultSlaveAddress;
  std::chrono::milliseconds response_timeout_{kDefaultResponseTimeoutMs};
  int quiet_period_ms_ = 0;  // 0: the response time-out
  // The request outstanding: its function, first register, count and the
  // values a write carries.
  uint8_t request_function_ = 3;
  int request_first_ = 0;
  int request_count_ = 0;
  std::vector<uint16_t> request_values_;
  Clock::time_point deadline_{};

  // The line: when the last byte arrived, and whether it may hold stray bytes.
  bool any_byte_ = false;
  Clock::time_point last_byte_{};
  bool settling_ = false;
  Clock::time_point quiet_from_{};
  // When the request held now was asked for: it waits for a quiet line, but
  // not for ever.
  Clock::time_point held_since_{};

  // The frame being received for the outstanding request, and where silences
  // fell inside it while it could still be the answer.
  std::vector<uint8_t> frame_;
  std::vector<std::size_t> frame_gaps_;
  Clock::time_point frame_first_{};
  bool frame_rejected_ = false;
  LinkFault frame_kind_ = LinkFault::timeout;
  std::string frame_detail_;
  // The tail of the last response taken, until the line falls silent; and
  // whether the frame being received started inside it.
  bool tail_open_ = false;
  std::size_t tail_bytes_ = 0;
  std::vector<uint8_t> tail_data_;
  std::string tail_read_;
  bool frame_follows_response_ = false;
  // The request whose transaction last ended without its reply.
  int unanswered_first_ = 0;
  int unanswered_count_ = 0;
  // Frames of this transaction dropped before it ended.
  int dropped_frames_ = 0;
  std::size_t dropped_bytes_ = 0;
  LinkFault dropped_kind_ = LinkFault::timeout;  // of the last one; timeout for one cut short
  std::string dropped_detail_;

  uint8_t exception_code_ = 0;  // of the last exception reply
  bool timed_out_ = false;      // the last transaction ended at its time-out
  // Told of every frame sent and received, with its verdict; may be null.
  FrameObserver* frame_observer_ = nullptr;
  // A frame whose verdict is given and whose rest is still arriving.
  std::vector<uint8_t> closing_;
  FrameVerdict closing_verdict_ = FrameVerdict::drained;
  Clock::time_point closing_first_{};
};
