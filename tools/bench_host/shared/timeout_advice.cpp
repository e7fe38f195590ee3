/*
 * Works out a response time-out from the request's wire time and the longest response seen, judges
 * the configured one against it, and words the result. ledger_timeout_advice runs the whole chain:
 * request_wire_ms, then advise_timeout, then timeout_advice_text. The sums are done in whole
 * microseconds and turned back into milliseconds at the end.
 */
#include "shared/timeout_advice.h"

#include <cmath>
#include <cstdio>

namespace bench_host {

namespace {

constexpr long kLeastSuggestionUs = 50000;
constexpr long kStepUs = 10000;
// Compared with a strict "greater than": at a suggestion of 50 ms, 200 ms still fits and 201 ms is
// far above.
constexpr long kFarAboveFactor = 4;

// Whole microseconds, so that a need of exactly 25 ms suggests 50 ms and not
// 60 ms by a rounding error of the double.
long microseconds(double ms) {
  return std::lround(ms * 1000.0);
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

TimeoutAdvice advise_timeout(double request_wire_ms, double response_max_ms, long configured_ms) {
  const long needed_us = microseconds(request_wire_ms) + microseconds(response_max_ms);
  // Adding one step less 1 before the integer division rounds up. A need of 30001 us doubles to
  // 60002, becomes 70001, and gives 7 steps, or 70000 us; an exact multiple stays as it is.
  long suggested_us = (2 * needed_us + kStepUs - 1) / kStepUs * kStepUs;
  if (suggested_us < kLeastSuggestionUs) suggested_us = kLeastSuggestionUs;
  TimeoutAdvice advice;
  advice.suggested_ms = static_cast<int>(suggested_us / 1000);
  advice.needed_ms = static_cast<double>(needed_us) / 1000.0;
  // Compared in microseconds so that fractions count: with 25.4 ms needed, 25 ms is too tight and
  // 26 ms is not.
  if (configured_ms * 1000 < needed_us)
    advice.verdict = TimeoutAdvice::Verdict::too_tight;
  else if (configured_ms > kFarAboveFactor * advice.suggested_ms)
    advice.verdict = TimeoutAdvice::Verdict::far_above;
  return advice;
}

std::optional<std::string> timeout_advice_text(const TimeoutAdvice& advice, long configured_ms,
                                               double request_wire_ms, double response_max_ms) {
  const std::string measured = "the request takes " + ms_text(request_wire_ms) +
                               " on the wire and the longest response was " +
                               ms_text(response_max_ms);
  const std::string suggestion = "suggested " + std::to_string(advice.suggested_ms);
  // There is no default case, so a compiler can warn when a new verdict is not handled here.
  switch (advice.verdict) {
    case TimeoutAdvice::Verdict::far_above:
      return "response_timeout_ms " + std::to_string(configured_ms) + " is far above the " +
             suggestion + " (" + measured + "): a meter that stops answering costs " +
             std::to_string(configured_ms - advice.suggested_ms) + " ms more each round";
    case TimeoutAdvice::Verdict::too_tight:
      return "response_timeout_ms " + std::to_string(configured_ms) + " is too tight (" + measured +
             "): " + suggestion;
    case TimeoutAdvice::Verdict::fits:
      break;
  }
  return std::nullopt;
}

double request_wire_ms(std::chrono::nanoseconds character_time) {
  // The conversion keeps the fraction: a character of 1041667 ns gives about 8.33 ms for the
  // request, where whole milliseconds would give 8.
  return std::chrono::duration<double, std::milli>(character_time).count() * kReadRequestCharacters;
}

std::optional<std::string> ledger_timeout_advice(const BusLedger& ledger,
                                                 std::chrono::nanoseconds character_time,
                                                 std::chrono::milliseconds configured) {
  // With no response measured there is no longest one, and advice would rest on the wire time
  // alone.
  if (ledger.response_times.count() == 0) return std::nullopt;
  const double wire_ms = request_wire_ms(character_time);
  const double longest_ms =
      std::chrono::duration<double, std::milli>(ledger.response_times.longest()).count();
  return timeout_advice_text(advise_timeout(wire_ms, longest_ms, configured.count()),
                             configured.count(), wire_ms, longest_ms);
}

// The words are string literals, so the pointer stays valid and must not be freed.
const char* verdict_word(TimeoutAdvice::Verdict verdict) {
  switch (verdict) {
    case TimeoutAdvice::Verdict::far_above:
      return "far above";
    case TimeoutAdvice::Verdict::too_tight:
      return "too tight";
    case TimeoutAdvice::Verdict::fits:
      break;
  }
  return "fits";
}

}  // namespace bench_host
