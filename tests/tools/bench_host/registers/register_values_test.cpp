// Register values: each type in both word orders, text in and out, and the
// refusals that name what is wrong.
#include "registers/register_values.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bench_host {
namespace {

// One value in both forms. The same text is the input of the encoder and the expected output of
// the decoder, so it must be written just as value_text prints it: "254.20" or "+1" would not do.
struct Case {
  const char* name;
  ValueType type;
  WordOrder order;
  std::string text;  // as given and as printed
  std::vector<uint16_t> words;
};

TEST(RegisterValues, EncodeAndDecodeInBothWordOrders) {
  const WordOrder high = WordOrder::high_first;
  const WordOrder low = WordOrder::low_first;
  // 2300000 is 0x00231860, or 35 * 65536 + 6240, which splits into 0x0023 and 0x1860. The word
  // order swaps these two words and leaves the bytes inside each word alone. 254.2 has no exact
  // single-precision form; the nearest value is about 254.199997, and the decoder must still print
  // the short text.
  const Case cases[] = {
      {"u16 top", ValueType::u16, high, "65535", {0xFFFF}},
      {"i16 negative", ValueType::i16, high, "-2", {0xFFFE}},
      {"i16 bottom", ValueType::i16, high, "-32768", {0x8000}},
      {"u32 meter order", ValueType::u32, high, "2300000", {0x0023, 0x1860}},
      {"u32 low word first", ValueType::u32, low, "2300000", {0x1860, 0x0023}},
      {"i32 negative", ValueType::i32, high, "-1", {0xFFFF, 0xFFFF}},
      {"i32 bottom, low first", ValueType::i32, low, "-2147483648", {0x0000, 0x8000}},
      {"f32 in few digits", ValueType::f32, high, "254.2", {0x437E, 0x3333}},
      {"f32 low word first", ValueType::f32, low, "254.2", {0x3333, 0x437E}},
      {"f32 small", ValueType::f32, high, "-0.001", {0xBA83, 0x126F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_value(c.type, c.text, c.order), c.words) << c.name;
    EXPECT_EQ(value_text(c.type, c.words.data(), c.order), c.text) << c.name;
  }
}

TEST(RegisterValues, HexadecimalInAndOut) {
  EXPECT_EQ(encode_value(ValueType::u16, "0xBEEF", WordOrder::high_first),
            std::vector<uint16_t>{0xBEEF});
  EXPECT_EQ(encode_value(ValueType::u32, "0x12345678", WordOrder::high_first),
            (std::vector<uint16_t>{0x1234, 0x5678}));
  // 0x0001E240 is 123456. The leading zeros have to stay, four digits to a register, so that the
  // text shows how many registers were read.
  const uint16_t words[] = {0x0001, 0xE240};
  EXPECT_EQ(hex_text(words, 2), "0x0001E240");
}

TEST(RegisterValues, RefusesWhatTheTypeCannotCarry) {
  struct Refusal {
    ValueType type;
    std::string text;
    std::string why;
  };
  // The whole-number bounds are tried one step outside the range, such as 65536 for u16 and 32768
  // for i16. A number must fill the whole text, so "7a" and " 7" are refused and not cut down to
  // 7. 1e39 is a proper number but lies above the largest float, about 3.4e38.
  const Refusal refusals[] = {
      {ValueType::u16, "65536", "out of range 0 to 65535"},
      {ValueType::u16, "-1", "out of range 0 to 65535"},
      {ValueType::i16, "32768", "out of range -32768 to 32767"},
      {ValueType::u32, "4294967296", "out of range 0 to 4294967295"},
      {ValueType::u16, "7a", "not a whole number"},
      {ValueType::u16, " 7", "not a whole number"},
      {ValueType::u16, "", "not a whole number"},
      {ValueType::u16, "1.5", "not a whole number"},
      {ValueType::f32, "abc", "not a number"},
      {ValueType::f32, "1e39", "not a finite single-precision number"},
      {ValueType::f32, "nan", "not a finite single-precision number"},
  };
  for (const Refusal& r : refusals) {
    try {
      encode_value(r.type, r.text, WordOrder::high_first);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on, so one run reports every value wrongly taken.
      ADD_FAILURE() << value_type_name(r.type) << " \"" << r.text << "\" was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.why) << value_type_name(r.type) << " \"" << r.text << "\"";
    }
  }
}

// Decoding is wider than encoding: "nan" is refused as input, yet a register pair holding it must
// still print. With all exponent bits set, a nonzero fraction (0x7FC00000) means not a number, and
// a zero fraction with the sign bit (0xFF800000) means minus infinity.
TEST(RegisterValues, FloatsThatAreNoNumbersPrintAsSuch) {
  const uint16_t nan_words[] = {0x7FC0, 0x0000};
  const uint16_t inf_words[] = {0xFF80, 0x0000};
  EXPECT_EQ(value_text(ValueType::f32, nan_words, WordOrder::high_first), "nan");
  EXPECT_EQ(value_text(ValueType::f32, inf_words, WordOrder::high_first), "-inf");
}

}  // namespace
}  // namespace bench_host
