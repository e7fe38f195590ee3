// Splits what a listener hears on a line that another master drives into
// transactions: a request, then the reply to it. No I/O; the only state is the
// bytes not yet decided and the request awaiting its reply.
//
// Adapters hand bytes over in bursts (a UART's FIFO, a USB latency timer of up
// to 16 ms), so a gap between chunks does not prove a frame ended, and several
// frames may arrive in one chunk. Frames are therefore cut by content first:
// the fixed length of a read or function 6 request, the byte count of a read
// reply and of a function 16 request, the CRC. Which shape is tried first
// follows the turn: after a request, its reply. A gap of a frame silence only
// marks where bytes that fit no shape are cut; a gap of `line_idle` ends
// whatever is still undecided. The result depends on the bytes and on those
// gaps, never on how the bytes were chunked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "register_frames.h"

namespace modbus_rtu {

struct ListenTiming {
  // 3.5 character times: a gap this long may end a frame.
  std::chrono::microseconds frame_silence{1750};
  // One character on the wire, to tell when a chunk's first byte arrived.
  std::chrono::microseconds character_time{1042};
  // A gap this long ends any frame: longer than any adapter's burst.
  std::chrono::microseconds line_idle{20000};
  // A request without its reply this long after it is unanswered.
  std::chrono::microseconds response_timeout{1000000};
};

// The timing of a line at `baud_rate` with `bits_per_character` on the wire.
ListenTiming listen_timing(int baud_rate, int bits_per_character,
                           std::chrono::milliseconds response_timeout);

struct HeardTransaction {
  enum class Outcome {
    ok,           // the reply to the request
    exception,    // an exception reply to it
    no_reply,     // nothing answered it in time
    crc,          // a request or its reply with a bad CRC, or cut short
    bad_length,   // a read reply with a good CRC and the wrong byte count
    bad_echo,     // a write reply with a good CRC that confirms other values
    broadcast,    // a write to address 0, which nobody answers
    unsolicited,  // a well-formed reply that no request awaited
    noise,        // bytes that are no frame
    other,        // a whole frame of a function this listener does not decode
  };
  Outcome outcome = Outcome::noise;
  // The request, when one was heard whole.
  std::optional<RegisterRequest> request;
  std::vector<uint8_t> request_bytes;  // the request, or the bytes of a crc/noise/other frame
  std::vector<uint8_t> reply_bytes;    // the reply, exception or damaged reply
  // Arrival of the first and last byte of the request (or lone frame) and of
  // the last byte of the reply, from the listener's origin.
  std::chrono::microseconds request_start{};
  std::chrono::microseconds request_end{};
  std::chrono::microseconds reply_end{};
  uint8_t exception_code = 0;

  bool has_reply() const { return !reply_bytes.empty(); }
};

// "ok", "exception", "no reply", "crc", "bad_length", "bad_echo", "broadcast",
// "unsolicited", "noise", "other".
const char* outcome_name(HeardTransaction::Outcome outcome);

class FrameSplitter {
 public:
  explicit FrameSplitter(const ListenTiming& timing);

  // `length` bytes whose last byte arrived at `at` (never earlier than the
  // last call's). Appends the transactions they complete to `out`.
  void feed(const uint8_t* bytes, std::size_t length, std::chrono::microseconds at,
            std::vector<HeardTransaction>& out);

  // Nothing arrived up to `now`: ends the frame or the wait for a reply that
  // the silence ends.
  void quiet(std::chrono::microseconds now, std::vector<HeardTransaction>& out);

  // The end of what is heard: everything still open is decided.
  void finish(std::vector<HeardTransaction>& out);

 private:
  // Decides frames at the front of the buffer while the bytes allow; with
  // `final`, no more bytes will join them.
  void decide(bool final, std::vector<HeardTransaction>& out);
  // One step: false when more bytes are needed.
  bool decide_one(bool final, std::vector<HeardTransaction>& out);
  void take_request(std::size_t length, std::vector<HeardTransaction>& out);
  void take_reply(std::size_t length, std::vector<HeardTransaction>& out);
  // Bytes that fit no shape, ended by a silence: the damaged answer, a frame
  // of another function, a damaged request, or noise.
  void take_bad_frame(std::size_t length, bool answer_header, std::vector<HeardTransaction>& out);
  void take_lone(HeardTransaction::Outcome outcome, std::size_t length,
                 std::vector<HeardTransaction>& out);
  void drop_noise(std::size_t length);
  void flush_noise(std::vector<HeardTransaction>& out);
  void close_pending(std::vector<HeardTransaction>& out);
  void consume(std::size_t length);
  // The first position in 1..limit-1 that a frame silence preceded; 0 when none.
  std::size_t first_silence(std::size_t limit) const;

  ListenTiming timing_;
  std::vector<uint8_t> bytes_;
  std::vector<std::chrono::microseconds> times_;  // arrival of each byte
  std::vector<bool> after_silence_;               // a frame silence came before the byte
  std::optional<std::chrono::microseconds> last_arrival_;
  std::optional<HeardTransaction> pending_;  // a request awaiting its reply
  HeardTransaction noise_;                   // noise bytes dropped one by one, not yet told
};

}  // namespace modbus_rtu
