// Values carried in holding and input registers: how many registers each type
// takes, how registers become text and text becomes registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench_host {

enum class ValueType { u16, i16, u32, i32, f32 };
// Which register of a pair holds the high half. The meter puts it first.
enum class WordOrder { high_first, low_first };

// "u16", "i16", "u32", "i32", "f32".
const char* value_type_name(ValueType type);
std::optional<ValueType> value_type_named(const std::string& name);
const std::vector<std::string>& value_type_names();
std::optional<WordOrder> word_order_named(const std::string& name);

// Registers one value takes: 1 or 2.
int register_width(ValueType type);

// The value in `words` (register_width(type) of them, in register order) as
// decimal text; a float in the fewest digits that read back as the same
// float ("254.2"), "nan" or "inf" as they are.
std::string value_text(ValueType type, const uint16_t* words, WordOrder order);

// The registers themselves as one hexadecimal number, first register first:
// "0x0001E240".
std::string hex_text(const uint16_t* words, int count);

// The registers that carry `text` read as `type`: decimal, or hexadecimal
// with 0x for the integer types; a finite number for f32. Throws
// std::invalid_argument saying what is wrong (not a number, out of range).
std::vector<uint16_t> encode_value(ValueType type, const std::string& text, WordOrder order);

}  // namespace bench_host
