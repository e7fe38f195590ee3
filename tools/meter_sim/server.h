// Answers Modbus RTU requests on a line for the simulated meter: libmodbus
// frames the requests and builds the replies, the meter decides what they say,
// and a fault may bend a reply on its way out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "line.h"
#include "meter.h"
#include "register_requests.h"
#include "rtu_frame.h"
#include "stop_signals.h"

namespace meter_sim {

struct ServeOptions {
  uint8_t slave = 1;
  LineSettings line_settings;
  bool pace = false;        // hold replies as long as a real line would take
  bool verbose = false;     // log requests and replies on stderr
  bool modbus_tcp = false;  // TCP clients speak Modbus TCP, not RTU frames
  // Answer only while the client's pseudo-terminal is at line_settings' speed
  // and stop bits.
  bool check_line = false;
  std::optional<std::chrono::milliseconds> exit_when_idle;
};

// What waiting for the first byte of a frame came to.
enum class FrameWait {
  arrived,   // the line has bytes to read
  again,     // nothing yet, or a stop signal: look for a stop and wait again
  finished,  // idle for options.exit_when_idle, or the client closed its connection
};

// Waits for the first byte of the next frame on `line`. `last_request` is
// when the last frame was read. Fails with std::runtime_error when the line
// hung up.
FrameWait wait_for_frame(Line& line, StopSignals& stop, const ServeOptions& options,
                         std::chrono::steady_clock::time_point last_request);

class Server {
 public:
  // Fails with std::runtime_error when libmodbus or the system refuse resources.
  Server(Line& line, Meter& meter, const ServeOptions& options, StopSignals& stop);

  // Answers requests until a stop signal arrives or the line has been idle for
  // options.exit_when_idle. Fails with std::runtime_error when the line fails.
  void run();

  // Answers one whole request for this meter, CRC checked, as run() does.
  // `began` is when its first byte arrived: a paced reply is timed from it.
  // `collider`, when given, is another meter's reply sent at the same time:
  // the two go on the line mixed (collided()).
  void handle(const uint8_t* request, int length,
              std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now(),
              const std::optional<Frame>& collider = {});

  // This meter's reply to a whole request addressed to another slave, when a
  // collision fault makes it answer that one too; nothing otherwise.
  std::optional<Frame> collision_reply(const uint8_t* request, int length);

 private:
  void renew_request_reader();
  // A request libmodbus took four bytes of and refused for their CRC: the
  // rest is read up to the silence that ends it, and a whole request for us
  // is answered like any other.
  void answer_short_framed(const uint8_t* head);
  Frame encode(const uint8_t* request, int length, const Answer& answer);
  void send(Frame reply, const Answer& answer, size_t request_length,
            std::chrono::steady_clock::time_point began);
  void write_all(const Frame& bytes);
  std::chrono::microseconds wire_time(size_t characters) const;
  // The silence that ends a frame on this line.
  std::chrono::microseconds frame_silence() const;
  // Garbage that starts like our reply: our address and function 3.
  Frame noise(size_t length) const;
  // Writes noise, then keeps the line silent long enough that the host sees
  // it as a frame of its own.
  void write_noise(size_t length);

  Line& line_;
  Meter& meter_;
  ServeOptions options_;
  StopSignals& stop_;
  ModbusContext request_reader_;
  // No frame starts before this: the silence after noise.
  std::chrono::steady_clock::time_point quiet_until_{};
  // After a request for another slave on a shared line: until when a frame
  // from the line is that slave's reply.
  std::optional<std::chrono::steady_clock::time_point> other_reply_until_;
  // Replies are built by libmodbus into a pipe, so that a fault can change them
  // before they reach the line.
  FileDescriptor reply_pipe_read_;
  FileDescriptor reply_pipe_write_;
  ModbusContext reply_encoder_;
  struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
  };
  std::unique_ptr<modbus_mapping_t, MappingFree> mapping_;
};

}  // namespace meter_sim
