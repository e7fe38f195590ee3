// What a meter's response time-out should be, from what the line did.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "modbus_bus.h"

namespace bench_host {

// A read request: address, function, first register, count, CRC.
inline constexpr int kReadRequestCharacters = 8;

struct TimeoutAdvice {
  enum class Verdict { fits, far_above, too_tight };
  int suggested_ms = 0;
  Verdict verdict = Verdict::fits;
  // The request's time on the wire plus the longest response, in ms.
  double needed_ms = 0;
};

// The suggestion is the smallest multiple of 10 ms at or above twice the
// request's wire time plus the longest measured response, and at least 50 ms:
// the slack covers a slave slower than it was seen to be. A configured
// time-out over 4x the suggestion is far above (a silent meter costs the
// difference every round); one below the wire time plus the longest response
// is too tight (the reply that took longest would have been lost).
TimeoutAdvice advise_timeout(double request_wire_ms, double response_max_ms, long configured_ms);

// One line of advice for a meter whose configured time-out is far above or
// too tight ("response_timeout_ms 1000 is far above ..."); nothing when it
// fits.
std::optional<std::string> timeout_advice_text(const TimeoutAdvice& advice, long configured_ms,
                                               double request_wire_ms, double response_max_ms);

// What a master's ledger says of its time-out, one request being
// kReadRequestCharacters of `character_time` each: nothing when no reply was
// measured or the time-out fits.
std::optional<std::string> ledger_timeout_advice(const BusLedger& ledger,
                                                 std::chrono::nanoseconds character_time,
                                                 std::chrono::milliseconds configured);

// The time a read request takes on the wire, in ms.
double request_wire_ms(std::chrono::nanoseconds character_time);

// "far above", "too tight" or "fits".
const char* verdict_word(TimeoutAdvice::Verdict verdict);

}  // namespace bench_host
