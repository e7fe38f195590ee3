/*
 * Converts between Modbus registers and text for 16-bit and 32-bit integers and single-precision
 * floats. The 32-bit types go through one uint32_t, which join builds from two registers and split
 * takes apart, so word order is handled in those two places alone. Text is parsed strictly and
 * checked against the type's range before it is narrowed, and a refusal is a std::invalid_argument
 * that says why.
 */
#include "registers/register_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace bench_host {

namespace {

// Reads two words. For 123456 (0x0001E240) these are 0x0001, 0xE240 with the high half first and
// 0xE240, 0x0001 with the low half first. Widening to 32 bits before the shift keeps the high
// half.
uint32_t join(const uint16_t* words, WordOrder order) {
  const uint32_t first = words[0];
  const uint32_t second = words[1];
  return order == WordOrder::high_first ? (first << 16) | second : (second << 16) | first;
}

std::vector<uint16_t> split(uint32_t value, WordOrder order) {
  const auto high = static_cast<uint16_t>(value >> 16);
  const auto low = static_cast<uint16_t>(value & 0xFFFFu);
  if (order == WordOrder::high_first) return {high, low};
  return {low, high};
}

// A whole number in decimal (with an optional minus) or 0x hexadecimal,
// nothing else around it.
long long whole_number(const std::string& text) {
  // strtoll skips leading blanks by itself, so they are refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0)
    throw std::invalid_argument("not a whole number");
  // The base is chosen here so that a leading zero stays decimal: "010" is 10. Since the prefix
  // must come first, "-0x10" is read as decimal, stops at the x and is refused.
  const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, is_hex ? 16 : 10);
  if (end == text.c_str() || *end != '\0') throw std::invalid_argument("not a whole number");
  if (errno == ERANGE) throw std::invalid_argument("out of range");
  return value;
}

long long in_range(long long value, long long low, long long high) {
  if (value < low || value > high)
    throw std::invalid_argument("out of range " + std::to_string(low) + " to " +
                                std::to_string(high));
  return value;
}

}  // namespace

const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::u16:
      return "u16";
    case ValueType::i16:
      return "i16";
    case ValueType::u32:
      return "u32";
    case ValueType::i32:
      return "i32";
    case ValueType::f32:
      return "f32";
  }
  return "u16";
}

const std::vector<std::string>& value_type_names() {
  // Kept by hand beside value_type_name: a new type has to be added here, there and in the list
  // value_type_named walks.
  static const std::vector<std::string> names{"u16", "i16", "u32", "i32", "f32"};
  return names;
}

std::optional<ValueType> value_type_named(const std::string& name) {
  for (ValueType type :
       {ValueType::u16, ValueType::i16, ValueType::u32, ValueType::i32, ValueType::f32})
    if (name == value_type_name(type)) return type;
  return std::nullopt;
}

std::optional<WordOrder> word_order_named(const std::string& name) {
  if (name == "high-first") return WordOrder::high_first;
  if (name == "low-first") return WordOrder::low_first;
  return std::nullopt;
}

int register_width(ValueType type) {
  return type == ValueType::u16 || type == ValueType::i16 ? 1 : 2;
}

std::string value_text(ValueType type, const uint16_t* words, WordOrder order) {
  switch (type) {
    case ValueType::u16:
      return std::to_string(words[0]);
    case ValueType::i16:
      // The cast brings back the sign: 0xFFFF prints as -1, not 65535.
      return std::to_string(static_cast<int16_t>(words[0]));
    case ValueType::u32:
      return std::to_string(join(words, order));
    case ValueType::i32:
      return std::to_string(static_cast<int32_t>(join(words, order)));
    case ValueType::f32: {
      const uint32_t bits = join(words, order);
      float value = 0;
      std::memcpy(&value, &bits, sizeof value);
      if (std::isnan(value)) return "nan";
      if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
      char text[32];
      // Tries one digit more each time until the text reads back as the same float. For 254.2 the
      // tries are 3e+02, 2.5e+02, 254 and 254.2, which stops the loop. Nine digits are enough for
      // any single-precision value, so the last try holds if no shorter one did.
      for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
      }
      return text;
    }
  }
  return {};
}

std::string hex_text(const uint16_t* words, int count) {
  std::string text = "0x";
  char word[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(word, sizeof word, "%04X", words[i]);
    text += word;
  }
  return text;
}

std::vector<uint16_t> encode_value(ValueType type, const std::string& text, WordOrder order) {
  switch (type) {
    case ValueType::u16:
      return {static_cast<uint16_t>(in_range(whole_number(text), 0, 65535))};
    case ValueType::i16:
      // Range is judged on the signed value, then the low 16 bits are kept: -1 becomes 0xFFFF.
      // Hexadecimal follows the same range, so "0xFFFF" is 65535 and is refused for i16.
      return {static_cast<uint16_t>(in_range(whole_number(text), -32768, 32767) & 0xFFFF)};
    case ValueType::u32:
      return split(static_cast<uint32_t>(in_range(whole_number(text), 0, 4294967295LL)), order);
    case ValueType::i32:
      return split(
          static_cast<uint32_t>(in_range(whole_number(text), INT32_MIN, INT32_MAX) & 0xFFFFFFFFLL),
          order);
    case ValueType::f32: {
      if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0)
        throw std::invalid_argument("not a number");
      errno = 0;
      char* end = nullptr;
      const float value = std::strtof(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0') throw std::invalid_argument("not a number");
      // strtof also reads "nan" and "inf", which isfinite turns away; ERANGE refuses a number the
      // type cannot hold.
      if (!std::isfinite(value) || errno == ERANGE)
        throw std::invalid_argument("not a finite single-precision number");
      uint32_t bits = 0;
      // Copies the bit pattern, not the numeric value: 254.2 is 0x437E3333, sent as 0x437E and
      // 0x3333 with the high half first.
      std::memcpy(&bits, &value, sizeof bits);
      return split(bits, order);
    }
  }
  return {};
}

}  // namespace bench_host
