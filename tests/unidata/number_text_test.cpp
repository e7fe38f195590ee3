// Numbers in alarm texts: the digits boost::lexical_cast<std::string> gives a
// float, "%.9g".
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/lexical_cast.hpp>

#include "unidata/number_text.h"

namespace {

TEST(FloatText, SameDigitsAsLexicalCast) {
  // Includes both signs of zero, infinity and NaN, the ends of the float range, and the largest
  // 32-bit reading divided by 10000.
  const float values[] = {0.0f,
                          -0.0f,
                          220.1f,
                          230.0f,
                          250.5f,
                          0.1f,
                          -187.25f,
                          1e-7f,
                          123456789.0f,
                          4294967295.0f / 10000.0f,
                          FLT_MAX,
                          -FLT_MAX,
                          FLT_MIN,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN()};
  for (const float v : values)
    EXPECT_EQ(unidata::float_text(v), boost::lexical_cast<std::string>(v));
  // Fixed texts, independent of the library used for comparison. The float nearest 220.1 is about
  // 220.1000061, which shows at nine digits, while 240 is exact and "%g" drops its trailing zeros.
  EXPECT_EQ(unidata::float_text(220.1f), "220.100006");
  EXPECT_EQ(unidata::float_text(240.0f), "240");
}

}  // namespace
