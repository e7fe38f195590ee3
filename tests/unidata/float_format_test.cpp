// The alarm texts' float writer against printf. scripts/check-float-text
// checks every float bit pattern; this is a spread over them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "unidata/float_format.h"
#include "unidata/number_text.h"

namespace {

// The precision is passed as an argument through "%.*g", and widening a float to double is exact,
// so this is the reference text. n is used as the length, which needs the text to fit: nine digits
// with sign, point and exponent stay far below 64.
std::string printf_g(float value, int precision) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
  return std::string(text, static_cast<std::size_t>(n));
}

// Copies the bytes, because reading an integer through a float pointer is undefined.
float float_of(uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(FloatG, SameTextAsPrintfAcrossTheFloats) {
  // A spread over every exponent and sign, and the values around powers of
  // ten and the halfway cases of nine and six digits.
  std::vector<float> values;
  // The counter has 64 bits because a 32-bit one would wrap before passing 0xFFFFFFFF and the loop
  // would not end. The odd step gives 65552 patterns whose low bits vary too.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521)
    values.push_back(float_of(static_cast<uint32_t>(bits)));
  for (int e = -8; e <= 38; ++e) {
    const float p = std::pow(10.0f, static_cast<float>(e));
    // Both v and i are floats in this declaration; i counts 0, 1, 2 exactly. v takes the power and
    // its two neighbours towards zero.
    for (float v = p, i = 0; i < 3; ++i) {
      values.push_back(v);
      v = std::nextafter(v, 0.0f);
    }
    values.push_back(std::nextafter(p, FLT_MAX));
  }
  for (const float v : {0.0f, -0.0f, 220.1f, 250.5f, 0.5f, 1.5f, 2.5f, 9.99999995e8f, 999999.5f,
                        123456789.0f, 4.76837158e-7f, FLT_MAX, 16777216.0f, 0.000123456789f})
    values.push_back(v);
  int fast = 0;
  for (const float v : values) {
    for (const int precision : {9, 6, 1}) {
      char text[unidata::kFloatTextRoom];
      const std::size_t n = unidata::float_g(text, v, precision, ".");
      // Zero means that float_g leaves this value to printf, so there is no text to compare.
      if (n == 0) continue;
      ++fast;
      ASSERT_EQ(std::string(text, n), printf_g(v, precision)) << "bits " << std::hex << [&] {
        uint32_t b = 0;
        std::memcpy(&b, &v, sizeof b);
        return b;
      }() << ", precision " << std::dec << precision;
    }
  }
  // Guards against a pass in which nearly everything was skipped: there are about 197,000 pairs of
  // value and precision.
  EXPECT_GT(fast, 100000);
}

TEST(FloatG, LeavesToPrintfWhatItDoesNotWrite) {
  char text[unidata::kFloatTextRoom];
  for (const float v :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(), FLT_MIN,
        1e-7f})
    EXPECT_EQ(unidata::float_g(text, v, 9, "."), 0u) << v;
  EXPECT_EQ(unidata::float_g(text, 1.5f, 9, "too long a point"), 0u);
  // A decimal point of two bytes is copied whole. The expected text is split because "\xab5" would
  // be read as one longer hex escape.
  EXPECT_EQ(std::string(text, unidata::float_g(text, 1.5f, 9, "\xd9\xab")),
            "1\xd9\xab"
            "5");
}

// float_g declines these values, so float_text has to take the other way and still give nine
// digits, such as 1.00000001e-07 for 1e-7f.
TEST(FloatText, NumbersBelowTheFastRangeStillComeFromPrintf) {
  for (const float v : {1e-7f, FLT_MIN, std::numeric_limits<float>::denorm_min(),
                        -std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(unidata::float_text(v), printf_g(v, 9));
}

}  // namespace
