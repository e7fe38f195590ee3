/*
 * Stands between a caller and a serial link, passes the traffic on, and reports it to an observer
 * as whole frames. receive() gathers chunks in frame_, and end_frame() turns them into one event
 * judged against request_, which send() replaces. The open frame must end before request_ changes,
 * or a reply would be judged against the wrong request.
 */
#include "tracing_link.h"

#include <utility>

TracingLink::TracingLink(std::shared_ptr<SerialLink> inner, std::chrono::microseconds frame_silence,
                         std::function<void(const LineEvent&)> observer)
    : inner_(std::move(inner)), frame_silence_(frame_silence), observer_(std::move(observer)) {}

TracingLink::~TracingLink() {
  end_frame();
}

void TracingLink::close() {
  end_frame();
  inner_->close();
}

bool TracingLink::send(const unsigned char* bytes, std::size_t length) {
  end_frame();
  const Clock::time_point at = inner_->now();
  const bool sent = inner_->send(bytes, length);
  modbus_rtu::RegisterRequest request;
  if (modbus_rtu::parse_register_request(bytes, length, request)) {
    request_ = std::move(request);
  } else {
    // Forgetting the older request keeps the next reply from being judged against it.
    request_.reset();
  }
  LineEvent event;
  event.kind = LineEvent::Kind::sent;
  event.at = at;
  event.bytes.assign(bytes, bytes + length);
  event.verdict = sent ? "request" : "refused";
  observer_(event);
  return sent;
}

long TracingLink::receive(unsigned char* buffer, std::size_t capacity,
                          std::chrono::microseconds wait) {
  const long n = inner_->receive(buffer, capacity, wait);
  const Clock::time_point at = inner_->now();
  // The gap is tested before the new bytes are added, so a late chunk starts a new frame; a read
  // that brings nothing can end one too.
  if (!frame_.empty() && at - last_byte_ > frame_silence_) end_frame();
  if (n > 0) {
    frame_.insert(frame_.end(), buffer, buffer + n);
    last_byte_ = at;
  }
  return n;
}

void TracingLink::end_frame() {
  if (frame_.empty()) return;
  LineEvent event;
  event.kind = LineEvent::Kind::received;
  event.at = last_byte_;
  event.bytes = std::move(frame_);
  // A moved-from vector has unspecified contents, so this makes sure the next call finds it empty.
  frame_.clear();
  if (!request_) {
    event.verdict = "unsolicited";
  } else {
    using Verdict = modbus_rtu::ReplyCheck::Verdict;
    const modbus_rtu::ReplyCheck check =
        modbus_rtu::check_register_reply(event.bytes.data(), event.bytes.size(), *request_);
    if (check.verdict == Verdict::complete) {
      event.verdict = check.frame_length == event.bytes.size() ? "ok" : "ok+trailing";
    } else if (check.verdict == Verdict::error) {
      event.verdict = modbus_rtu::reply_fault_name(check.fault);
    } else {
      event.verdict = "cut_short";
    }
  }
  observer_(event);
}
