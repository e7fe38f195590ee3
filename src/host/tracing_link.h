// A link that shows what passes over another: every frame sent and received,
// as a line analyser sees it, with a verdict judged from the bytes alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "register_client.h"
#include "register_frames.h"
#include "serial_link.h"

// Passes every call through to `inner` and tells the observer of each frame:
// a request when it is sent; a received frame once it has ended (a silence of
// `frame_silence` seen on a later receive, the next send, or close), judged
// against the last request sent ("ok", "exception", a fault name, "cut_short",
// or "unsolicited" when no request of functions 3, 4, 6 or 16 went before).
// The master's own verdicts (noise, late, drained...) stay its reports; this
// is the wire's view.
class TracingLink final : public SerialLink {
 public:
  TracingLink(std::shared_ptr<SerialLink> inner, std::chrono::microseconds frame_silence,
              std::function<void(const LineEvent&)> observer);
  ~TracingLink() override;

  bool open(std::string& error) override { return inner_->open(error); }
  void close() override;
  bool is_open() const override { return inner_->is_open(); }
  bool send(const unsigned char* bytes, std::size_t length) override;
  bool set_parity(EnumParity parity) override { return inner_->set_parity(parity); }
  void discard_input() override { inner_->discard_input(); }
  long receive(unsigned char* buffer, std::size_t capacity,
               std::chrono::microseconds wait) override;
  Clock::time_point now() const override { return inner_->now(); }
  std::string failure() const override { return inner_->failure(); }

 private:
  // The frame being received has ended: it is told.
  void end_frame();

  std::shared_ptr<SerialLink> inner_;
  std::chrono::microseconds frame_silence_;
  std::function<void(const LineEvent&)> observer_;
  std::optional<modbus_rtu::RegisterRequest> request_;
  std::vector<uint8_t> frame_;
  Clock::time_point last_byte_{};
};
