// One register transaction at a time on a line, for the tools: send a request
// of function 3, 4, 6 or 16, take its reply by the master's rules, or end on a
// fault or the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "register_frames.h"
#include "serial_link.h"

// What passed on the line during a transaction, for a trace.
struct LineEvent {
  enum class Kind {
    sent,      // the request
    received,  // a frame, with its verdict
    timeout,   // the time-out ended the transaction (no bytes)
  };
  Kind kind = Kind::sent;
  SerialLink::Clock::time_point at{};
  std::vector<uint8_t> bytes;
  // For a received frame: "ok", "exception", a fault name ("crc",
  // "wrong_slave", "bad_function", "bad_length", "bad_echo"), "cut_short" for
  // a frame that fell silent before it was whole, "trailing" for bytes right
  // after the reply, "drained" for what was on the line before the request.
  std::string verdict;
};

struct RegisterReply {
  enum class Outcome {
    ok,           // the reply was taken; registers hold what a read returned
    exception,    // the slave answered with an exception
    fault,        // a reply from our slave that does not fit the request
    timeout,      // nothing fitting came in time
    line_failed,  // the line failed; detail says why
  };
  Outcome outcome = Outcome::timeout;
  // exception and fault: the fault; timeout: that of the last frame dropped,
  // none when nothing came.
  modbus_rtu::ReplyFault fault = modbus_rtu::ReplyFault::none;
  uint8_t exception_code = 0;
  std::vector<uint16_t> registers;
  // Frames dropped on the way (noise, cut short).
  int dropped_frames = 0;
};

class RegisterClient {
 public:
  using Clock = SerialLink::Clock;

  // Talks on `link`, which must be open and outlive the client. A frame ends
  // after `frame_silence` without a byte; a reply must come within
  // `response_timeout` of the request.
  RegisterClient(SerialLink& link, std::chrono::milliseconds response_timeout,
                 std::chrono::microseconds frame_silence);

  // Called with every frame sent and received, as it happens.
  void set_observer(std::function<void(const LineEvent&)> observer) {
    observer_ = std::move(observer);
  }

  // Sends `request` and waits for its reply. Whatever is on the line before
  // is drained first. A frame that starts as our reply is taken when it is
  // exactly that reply; bytes after it with no silence between are its tail.
  // Frames that could be noise (a bad CRC, another slave, another function)
  // are dropped and the reply awaited on; a reply from our slave that plainly
  // answers something else (a read's wrong byte count, a write's wrong echo)
  // and an exception end the transaction at once. As in the master, a silence
  // inside what could still be the reply only marks where the bytes may
  // split. Throws std::invalid_argument for a request that cannot go out.
  RegisterReply transact(const modbus_rtu::RegisterRequest& request);

 private:
  void emit(LineEvent::Kind kind, Clock::time_point at, std::vector<uint8_t> bytes,
            std::string verdict);
  void drain();

  SerialLink& link_;
  std::chrono::milliseconds response_timeout_;
  std::chrono::microseconds frame_silence_;
  std::function<void(const LineEvent&)> observer_;
};
