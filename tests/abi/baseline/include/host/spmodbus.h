// Host framework: the Modbus RTU master on a serial-port device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/spdevice.h"

// Reads holding registers (function 3) from one slave, one transaction at a time.
//
// Replies carry no transaction number, so the master keeps the line itself
// in step with its requests:
//  - Frames are delimited by silence: bytes that arrive more than 3.5
//    character times after the one before (1.75 ms above 19200 baud, times
//    taken from the link's clock) start a new frame. A line may hand one frame
//    over in bursts that seem that far apart (a UART's receive FIFO, a USB
//    adapter's latency timer), so a silence inside what could still be the
//    answer only marks where it may split: bytes that together are exactly
//    the answer are taken; otherwise the frame splits at the silence.
//  - A response is taken when a frame starts with exactly the answer to the
//    request outstanding: right slave, right function, a byte count of twice
//    the registers asked for, a good CRC. Bytes that follow it with no
//    silence between are its tail: dropped until the line falls silent, then
//    reported once as "trailing" with their count. Unless they start another
//    reply from our slave: then the first may be a stale reply with the
//    answer behind it, and neither is taken ("unsolicited").
//  - A frame that is not the answer and could be noise (bad CRC, another
//    slave's address, another function) is dropped and the response is
//    awaited on; once the response comes, the dropped frames are reported
//    once as "noise". If none comes, the time-out ends the transaction with
//    the fault of the last frame dropped, or "timeout".
//  - A frame that is plainly our slave's answer to another request (a good
//    CRC with the wrong byte count) and an exception response end the
//    transaction at once. But the whole reply to the request before, which
//    ended without one, is dropped as "late" and the response awaited on:
//    its byte count tells it apart (with the same count nothing can).
//  - After a time-out or any fault the line may hold stray bytes: no request
//    goes out until it has been silent for the quiet period (at least the
//    response time-out). A request asked for meanwhile is held and sent by the
//    clock tick once the line is quiet; what arrives meanwhile is dropped and
//    reported as "drained", once per frame. A line that never falls quiet
//    (a babbling device, another master) does not hold it for ever: after the
//    quiet period and a response time-out more it is sent anyway, reported as
//    "noise".
//  - On a clean line a request is written at once, with no flush before it.
// Every fault that ends a transaction is reported once, then on_error runs.
class SPModbus : public ORNSPDevice {
 public:
  // Which table a response filled. Reading holding registers fills table 1.
  enum tab_type { tab_none = 0, tab_holding_registers = 1, tab_input_registers = 2 };

  // The line's clock: every arrival and deadline below is on it.
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxReadCount = 125;
  static constexpr int kDefaultSlaveAddress = 1;
  static constexpr int kDefaultResponseTimeoutMs = 1000;

  SPModbus();
  ~SPModbus() override;

  // Transport settings, all optional, under "modbusSetting":
  //   "slave_address" 1..247, "response_timeout_ms" 10..60000,
  //   "quiet_period_ms" from the response time-out to 600000 (default: the
  //   response time-out), "baud_rate" one of the standard speeds
  //   1200..115200, "parity" "none" | "even" | "odd", "stop_bits" 1 | 2.
  // Numbers may be given as JSON numbers or as their decimal text. On an invalid
  // value writes one line naming the key and the value, changes nothing and
  // returns false.
  bool InitSetting(const Json::Value& settings) override;

  // Feeds received bytes, in any chunking; they arrived now on the link's
  // clock. Returns the number of responses handed to process_payload.
  int process(unsigned char* bytes, unsigned long length) override;
  // The same for bytes that arrived at `arrived` on the link's clock.
  int process_arrival(const unsigned char* bytes, unsigned long length, Clock::time_point arrived);

  // slot 31. One validated response: register_table holds its registers.
  virtual int process_payload(tab_type table, unsigned long length) = 0;
  // slot 32. A transaction failed. Writes "SPModbus get error" and returns 0.
  virtual int on_error();

  // Asks for a read-holding-registers request for `count` registers from
  // `first`. On a clean line it is sent at once and its response time-out
  // starts; while the line settles after a fault it is held (see above).
  // Refuses (false, nothing sent or held) a count outside 1..125 or a range
  // outside 0..65535. A request still outstanding is abandoned: the unread
  // input is flushed and the new request sent at once.
  // False also when the line refused the frame: the request then stays
  // outstanding and its time-out reports it.
  bool modbus_read_registers(int first, int count);

  // The host loop's clock tick, with `now` on the link's clock: ends the
  // outstanding transaction as a time-out once `now` is past its deadline
  // (returns true then), and sends a held request once the line has been quiet
  // long enough.
  bool check_response_timeout(Clock::time_point now);
  // When the master next needs a tick: the deadline of the outstanding
  // request, or the end of the quiet period a held request waits for (or of
  // its wait for one).
  bool response_deadline(Clock::time_point& deadline) const;
  // A request is outstanding or held.
  bool transaction_pending() const;
  // A shared line was handed to this master without the silence it waits for
  // (another device kept it busy for `waited`): reported as "noise" against
  // the request just asked for.
  void line_not_silent(std::chrono::milliseconds waited);
  // The line may hold stray bytes: requests wait for the quiet period.
  bool line_settling() const;

  int slave_address() const;
  std::chrono::milliseconds response_timeout() const;
  std::chrono::milliseconds quiet_period() const;
  // The silence that ends a frame at the port's speed, parity and stop bits.
  std::chrono::microseconds frame_silence() const;

  // Registers of the last response; index 0 is the first register requested.
  std::array<uint16_t, kMaxReadCount> register_table{};

  // The master's line and judge, which live in the host library: the runtime
  // asks requests of other functions and watches the frames through it. A
  // plug-in has no use for it.
  class Engine;
  Engine& engine() const { return *engine_; }

  SPModbus(const SPModbus&) = delete;
  SPModbus& operator=(const SPModbus&) = delete;

 private:
  // Everything else the master keeps is the engine's. The layout of this
  // class is compiled into every plug-in built against it, so it stays as it
  // is: register_table, then this one pointer.
  Engine* const engine_;
};
