// Floats as printf's "%.<P>g" writes them, without printf: the alarm texts
// and diagnostic lines write a few numbers every round, and printf's exact
// conversion costs a couple of thousand instructions a number.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace unidata {

// Room for the longest text float_g writes: sign, "0.", four zeros, nine
// digits, a decimal point of up to 8 bytes, "e+38".
inline constexpr std::size_t kFloatTextRoom = 48;

namespace float_format_detail {

__extension__ typedef unsigned __int128 Wide;

struct Powers {
  Wide ten[39];   // 10^0 .. 10^38
  Wide five[45];  // 5^0 .. 5^44
  constexpr Powers() : ten(), five() {
    ten[0] = 1;
    for (int i = 1; i < 39; ++i) ten[i] = ten[i - 1] * 10;
    five[0] = 1;
    for (int i = 1; i < 45; ++i) five[i] = five[i - 1] * 5;
  }
};
inline constexpr Powers kPowers;

// Decimal digits of n > 0.
inline int decimal_digits(Wide n) {
  const uint64_t high = static_cast<uint64_t>(n >> 64);
  if (high == 0) {
    const uint64_t low = static_cast<uint64_t>(n);
    int digits = ((64 - __builtin_clzll(low)) * 1233) >> 12;  // about bits * log10(2)
    if (digits < 1) digits = 1;
    while (digits > 1 && low < static_cast<uint64_t>(kPowers.ten[digits - 1])) --digits;
    while (digits < 20 && low >= static_cast<uint64_t>(kPowers.ten[digits])) ++digits;
    return digits;
  }
  int digits = ((128 - __builtin_clzll(high)) * 1233) >> 12;
  while (n < kPowers.ten[digits - 1]) --digits;
  while (digits < 39 && n >= kPowers.ten[digits]) ++digits;
  return digits;
}

}  // namespace float_format_detail

// Writes `value` widened to double as printf's "%.<precision>g" writes it
// (precision 1 to 9) in the round-to-nearest mode, with `point` as the
// decimal point, into `out` (kFloatTextRoom bytes, not terminated). Returns
// the length, or 0 for what it leaves to printf: NaN, infinities, magnitudes
// below 2^-21 (subnormals among them), a decimal point longer than 8 bytes
// and any other rounding mode. The digits are exact: the float is an
// integer times 10^-k with k <= 44, held whole in 128 bits.
inline std::size_t float_g(char* out, float value, int precision, const char* point) {
  namespace d = float_format_detail;
  if (precision < 1 || precision > 9) return 0;
  const std::size_t point_length = std::strlen(point);
  if (point_length > 8) return 0;
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  uint32_t mantissa = bits & 0x7FFFFFu;
  char* p = out;
  if (negative) *p++ = '-';
  if (biased == 0 && mantissa == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }
  if (biased == 0 || biased == 255) return 0;
  if (std::fegetround() != FE_TONEAREST) return 0;

  // value = whole / 10^scale
  mantissa |= 0x800000u;
  const int exponent2 = biased - 150;
  d::Wide whole = 0;
  int scale = 0;
  if (exponent2 >= 0) {
    whole = static_cast<d::Wide>(mantissa) << exponent2;
  } else {
    int shift = __builtin_ctz(mantissa);
    if (shift > -exponent2) shift = -exponent2;
    mantissa >>= shift;
    scale = -exponent2 - shift;
    if (scale > 44) return 0;
    whole = static_cast<d::Wide>(mantissa) * d::kPowers.five[scale];
  }

  // Round to `precision` significant digits, half to even.
  const int digits = d::decimal_digits(whole);
  int exponent10 = digits - 1 - scale;
  uint64_t significand = 0;
  const uint64_t limit = static_cast<uint64_t>(d::kPowers.ten[precision]);
  if (digits > precision) {
    const int dropped = digits - precision;
    d::Wide kept = 0;
    d::Wide rest = 0;
    if (static_cast<uint64_t>(whole >> 64) == 0) {
      const uint64_t narrow = static_cast<uint64_t>(whole);
      const uint64_t unit = static_cast<uint64_t>(d::kPowers.ten[dropped]);
      kept = narrow / unit;
      rest = narrow % unit;
    } else {
      kept = whole / d::kPowers.ten[dropped];
      rest = whole - kept * d::kPowers.ten[dropped];
    }
    significand = static_cast<uint64_t>(kept);
    const d::Wide half = d::kPowers.ten[dropped] / 2;
    if (rest > half || (rest == half && (significand & 1u) != 0)) {
      if (++significand == limit) {
        significand /= 10;
        ++exponent10;
      }
    }
  } else {
    significand =
        static_cast<uint64_t>(whole) * static_cast<uint64_t>(d::kPowers.ten[precision - digits]);
  }

  char figures[10];
  auto rest32 = static_cast<uint32_t>(significand);
  for (int i = precision; i >= 2; i -= 2) {
    const uint32_t pair = rest32 % 100;
    rest32 /= 100;
    figures[i - 1] = static_cast<char>('0' + pair % 10);
    figures[i - 2] = static_cast<char>('0' + pair / 10);
  }
  if ((precision & 1) != 0) figures[0] = static_cast<char>('0' + rest32);
  int shown = precision;  // without the trailing zeros, which %g drops
  while (shown > 1 && figures[shown - 1] == '0') --shown;

  const auto put_point = [&] {
    std::memcpy(p, point, point_length);
    p += point_length;
  };
  if (exponent10 < -4 || exponent10 >= precision) {
    *p++ = figures[0];
    if (shown > 1) {
      put_point();
      std::memcpy(p, figures + 1, static_cast<std::size_t>(shown - 1));
      p += shown - 1;
    }
    *p++ = 'e';
    *p++ = exponent10 < 0 ? '-' : '+';
    const int magnitude = exponent10 < 0 ? -exponent10 : exponent10;
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent10 >= 0) {
    const int integer_figures = exponent10 + 1;
    std::memcpy(p, figures, static_cast<std::size_t>(integer_figures));
    p += integer_figures;
    if (shown > integer_figures) {
      put_point();
      std::memcpy(p, figures + integer_figures, static_cast<std::size_t>(shown - integer_figures));
      p += shown - integer_figures;
    }
  } else {
    *p++ = '0';
    put_point();
    for (int i = -1; i > exponent10; --i) *p++ = '0';
    std::memcpy(p, figures, static_cast<std::size_t>(shown));
    p += shown;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace unidata
