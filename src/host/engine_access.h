// The master's frames as it judged them, and the runtime's way into the
// master for what the plug-in never sees: requests of other functions and the
// observer of its frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/spmodbus.h"
#include "register_frames.h"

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
  // sent: "request", or "refused" when the line did not take it. received:
  // "ok", "exception", "crc", "wrong_slave", "bad_function", "bad_length",
  // "bad_echo", "cut_short" (fell silent before it was whole), "late" (the
  // reply to an earlier request), "unsolicited" (no request outstanding, or a
  // second reply right behind the first), "drained" (while the line settled
  // after a fault), "trailing" (bytes right after a reply, with no silence).
  // timeout: "timeout".
  std::string verdict;
};

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void frame_seen(const LineEvent& event) = 0;
};

// What the master keeps to itself, for the runtime only.
class EngineAccess {
 public:
  // Every frame `master` sends or receives from now on goes to `observer`
  // (null: none). The observer must outlive its use.
  static void observe(SPModbus& master, FrameObserver* observer) {
    master.frame_observer_ = observer;
  }
  // Asks for `request` (functions 3, 4, 6 and 16, to the master's slave) as
  // modbus_read_registers asks for a read. False when it cannot go out or the
  // line refused it.
  static bool request(SPModbus& master, const modbus_rtu::RegisterRequest& request);
  // The function of the request last asked for.
  static uint8_t function(const SPModbus& master) { return master.request_function_; }
  // The last transaction ended at its response time-out.
  static bool timed_out(const SPModbus& master) { return master.timed_out_; }
  static uint8_t exception_code(const SPModbus& master) { return master.exception_code_; }
  // Frames dropped during the last transaction before it ended.
  static int dropped_frames(const SPModbus& master) { return master.dropped_frames_; }

  // The master's judge of `bytes` as the reply to its request. A write's
  // reply that does not echo the request is a bad_length with `bad_echo` set.
  static modbus_rtu::Inspection inspect(const SPModbus& master, const uint8_t* bytes,
                                        std::size_t length, bool* bad_echo = nullptr);
  // Tells now what the master holds back until the line falls silent: the
  // rest of a frame judged already, a response's tail.
  static void report_held_frames(SPModbus& master) {
    master.close_reported_frame();
    if (master.tail_open_) master.close_tail();
  }
  // Tells the observer, if any, of a frame.
  static void tell(const SPModbus& master, LineEvent::Kind kind, std::vector<uint8_t> bytes,
                   SPModbus::Clock::time_point first, SPModbus::Clock::time_point last,
                   std::string verdict);
};
