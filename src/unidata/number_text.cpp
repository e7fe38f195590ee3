/*
 * Turns settings text into numbers and floats into text, with defined results for values that do
 * not fit the target type. Text with no leading number gives 0.
 */
#include "unidata/number_text.h"

#include <langinfo.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "unidata/float_format.h"

namespace unidata {

int text_to_int(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Keeps the low 32 bits: where long has 64 bits, "4294967297" becomes 1.
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

float text_to_float(const std::string& text) {
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isnan(value)) return static_cast<float>(value);
  // Casting a double beyond float's range is undefined, so "1e39" is settled here, before the
  // cast.
  if (value > static_cast<double>(FLT_MAX)) return HUGE_VALF;
  if (value < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
  return static_cast<float>(value);
}

void append_float_text(std::string& text, float value) {
  char digits[kFloatTextRoom];
  std::size_t length = float_g(digits, value, 9, nl_langinfo(RADIXCHAR));
  // Length 0 means float_g declined the value, as it does for NaN and infinities.
  if (length == 0) {
    const int written = std::snprintf(digits, sizeof digits, "%.9g", static_cast<double>(value));
    // What did not fit (a very long decimal point) is cut, never read past.
    length = written > 0 ? std::min(static_cast<std::size_t>(written), sizeof digits - 1) : 0u;
  }
  text.append(digits, length);
}

std::string float_text(float value) {
  std::string text;
  append_float_text(text, value);
  return text;
}

}  // namespace unidata
