/*
 * Carries out one Modbus RTU register transaction at a time over a serial link: it clears the
 * line, sends the request and sorts what comes back until a reply is taken, a fault ends the
 * exchange or the deadline passes. transact() gathers bytes in one frame buffer and judges it as
 * it grows, while the times between reads decide where frames may split. What passes is told to
 * the observer through emit(), inside the call. Silences and the deadline are measured on the
 * link's own clock.
 */
#include "register_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

using modbus_rtu::ReplyCheck;
using modbus_rtu::ReplyFault;

// A line that never stops talking is left to the response time-out.
constexpr int kMaxDrainReads = 16;

// Noise may come from another slave or a disturbed line; the reply may still
// follow. These faults come from our own slave answering something else.
bool ends_transaction(ReplyFault fault) {
  return fault == ReplyFault::exception || fault == ReplyFault::bad_length ||
         fault == ReplyFault::bad_echo;
}

}  // namespace

RegisterClient::RegisterClient(SerialLink& link, std::chrono::milliseconds response_timeout,
                               std::chrono::microseconds frame_silence)
    : link_(link), response_timeout_(response_timeout), frame_silence_(frame_silence) {}

void RegisterClient::emit(LineEvent::Kind kind, Clock::time_point at, std::vector<uint8_t> bytes,
                          std::string verdict) {
  // The observer runs synchronously, so the time it takes counts against the response deadline,
  // and the event it is given lives only for the call.
  if (!observer_) return;
  LineEvent event;
  event.kind = kind;
  event.at = at;
  event.bytes = std::move(bytes);
  event.verdict = std::move(verdict);
  observer_(event);
}

void RegisterClient::drain() {
  std::vector<uint8_t> stale;
  unsigned char buffer[256];
  // At most 16 reads of 256 bytes, so 4096 bytes, are cleared; the zero wait means only bytes that
  // have already arrived are taken.
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    const long n = link_.receive(buffer, sizeof buffer, std::chrono::microseconds::zero());
    if (n <= 0) break;
    stale.insert(stale.end(), buffer, buffer + n);
  }
  if (!stale.empty()) emit(LineEvent::Kind::received, link_.now(), std::move(stale), "drained");
}

RegisterReply RegisterClient::transact(const modbus_rtu::RegisterRequest& request) {
  // A null result means the request can go out. The check comes first, so a bad request throws
  // before the line is read or written.
  if (const char* problem = modbus_rtu::register_request_problem(request))
    throw std::invalid_argument(problem);
  drain();
  const std::vector<uint8_t> frame_out = modbus_rtu::build_register_request(request);
  RegisterReply reply;
  // Taken before the send, so the time send() spends counts towards the response time-out.
  const Clock::time_point sent_at = link_.now();
  if (!link_.send(frame_out.data(), frame_out.size())) {
    reply.outcome = RegisterReply::Outcome::line_failed;
    return reply;
  }
  emit(LineEvent::Kind::sent, sent_at, frame_out, "request");
  const Clock::time_point deadline = sent_at + response_timeout_;

  // The frame being received, the silences inside it, and whether it has
  // been judged noise (its rest is dropped with it).
  std::vector<uint8_t> frame;
  // Offsets into `frame` in rising order, each above 0 and below its size once the bytes after the
  // silence are added.
  std::vector<std::size_t> gaps;
  bool rejected = false;
  std::string rejected_verdict;
  Clock::time_point last_byte{};
  unsigned char buffer[512];

  // Reports and removes the first `length` bytes, then shifts the remaining gaps to the new start.
  // With gaps {3, 8} and length 3, the gap at 3 goes and the one at 8 becomes 5.
  auto drop = [&](std::size_t length, const std::string& verdict) {
    emit(LineEvent::Kind::received, last_byte,
         std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)),
         verdict);
    ++reply.dropped_frames;
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<std::size_t> rest;
    for (std::size_t gap : gaps)
      if (gap > length) rest.push_back(gap - length);
    gaps = std::move(rest);
  };

  // Reads on until the line falls silent (or the deadline), adding to `bytes`.
  auto read_until_silent = [&](std::vector<uint8_t>& bytes) {
    for (;;) {
      const Clock::time_point until = std::min(deadline, last_byte + frame_silence_);
      const Clock::time_point now = link_.now();
      // Returning at the deadline keeps a line that never falls silent from holding the
      // transaction open.
      if (now >= until) return;
      const long n = link_.receive(buffer, sizeof buffer,
                                   std::chrono::ceil<std::chrono::microseconds>(until - now));
      if (n <= 0) return;
      const Clock::time_point arrived = link_.now();
      if (arrived - last_byte > frame_silence_) {
        // Not ours any more: the next transaction drains it.
        return;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
      last_byte = arrived;
    }
  };

  enum class Judged { waiting, done };
  // Checks the buffer from its start and repeats after each split, because the bytes behind a
  // dropped head may already be a whole reply. Each split uses up one gap, so the loop ends.
  auto judge = [&]() -> Judged {
    for (;;) {
      const ReplyCheck check =
          modbus_rtu::check_register_reply(frame.data(), frame.size(), request);
      if (check.verdict == ReplyCheck::Verdict::incomplete) return Judged::waiting;
      if (check.verdict == ReplyCheck::Verdict::complete) {
        // Bytes past the reply's length are set aside before the frame is cut, so that they can be
        // told as "trailing" and not as part of the reply.
        std::vector<uint8_t> tail(frame.begin() + static_cast<std::ptrdiff_t>(check.frame_length),
                                  frame.end());
        frame.resize(check.frame_length);
        reply.outcome = RegisterReply::Outcome::ok;
        // An earlier dropped frame may have left its fault here; a reply that is taken clears it.
        reply.fault = ReplyFault::none;
        reply.registers = modbus_rtu::reply_registers(frame.data(), request);
        emit(LineEvent::Kind::received, last_byte, frame, "ok");
        read_until_silent(tail);
        if (!tail.empty()) emit(LineEvent::Kind::received, last_byte, tail, "trailing");
        return Judged::done;
      }
      // With 12 bytes and a gap at 4, the first 4 are dropped and the other 8 judged afresh. A
      // head that shows no error of its own is "cut_short" and leaves the earlier fault standing.
      if (!gaps.empty()) {
        // Maybe two frames: the bytes before the first silence go alone.
        const ReplyCheck head =
            modbus_rtu::check_register_reply(frame.data(), gaps.front(), request);
        reply.fault = head.verdict == ReplyCheck::Verdict::error ? head.fault : reply.fault;
        drop(gaps.front(), head.verdict == ReplyCheck::Verdict::error
                               ? modbus_rtu::reply_fault_name(head.fault)
                               : "cut_short");
        continue;
      }
      reply.fault = check.fault;
      if (ends_transaction(check.fault)) {
        // The verdict is already fixed; reading on only completes the bytes shown to the observer.
        read_until_silent(frame);
        reply.outcome = check.fault == ReplyFault::exception ? RegisterReply::Outcome::exception
                                                             : RegisterReply::Outcome::fault;
        reply.exception_code = check.exception_code;
        emit(LineEvent::Kind::received, last_byte, frame,
             modbus_rtu::reply_fault_name(check.fault));
        return Judged::done;
      }
      // The frame stays in the buffer until a silence, so bytes that follow without a pause are
      // dropped with it and not mistaken for the start of a reply.
      rejected = true;
      rejected_verdict = modbus_rtu::reply_fault_name(check.fault);
      return Judged::waiting;
    }
  };

  auto close_frame = [&] {
    if (frame.empty()) return;
    // A frame not rejected gets here only at the deadline, still incomplete, hence "cut_short".
    drop(frame.size(), rejected ? rejected_verdict : "cut_short");
    frame.clear();
    gaps.clear();
    rejected = false;
  };

  for (;;) {
    const Clock::time_point now = link_.now();
    if (now >= deadline) break;
    // Only a frame judged noise ends at a silence; one that may still be the
    // reply stays open, the silence marking where it may split.
    Clock::time_point until = deadline;
    // Waking at the silence, not at the deadline, lets the buffer be emptied before the next frame
    // arrives.
    if (rejected) until = std::min(until, last_byte + frame_silence_);
    if (until <= now) {
      close_frame();
      continue;
    }
    // Rounded up, because a remainder under one microsecond would otherwise become a zero wait and
    // make the loop spin.
    const long n = link_.receive(buffer, sizeof buffer,
                                 std::chrono::ceil<std::chrono::microseconds>(until - now));
    if (n < 0) {
      reply.outcome = RegisterReply::Outcome::line_failed;
      return reply;
    }
    const Clock::time_point arrived = link_.now();
    if (n == 0) {
      // An empty read alone proves nothing, as it may return early; the time passed since the last
      // byte decides.
      if (rejected && arrived - last_byte >= frame_silence_) close_frame();
      continue;
    }
    // Must run before the new bytes are added and last_byte moves: the old size is the split
    // point. With a silence of 4 ms, 3 bytes held and more arriving 5 ms later, a gap is noted at
    // 3.
    if (!frame.empty() && arrived - last_byte > frame_silence_) {
      if (rejected) {
        close_frame();
      } else {
        gaps.push_back(frame.size());
      }
    }
    frame.insert(frame.end(), buffer, buffer + n);
    last_byte = arrived;
    if (!rejected && judge() == Judged::done) return reply;
  }
  // Whatever is still held is reported before the time-out event, and reply.fault keeps the fault
  // of the last frame that was judged faulty.
  close_frame();
  reply.outcome = RegisterReply::Outcome::timeout;
  emit(LineEvent::Kind::timeout, link_.now(), {}, "timeout");
  return reply;
}
