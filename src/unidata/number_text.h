// Numbers from settings texts, and floats as the alarm texts write them.
#pragma once

#include <cstdint>
#include <string>

namespace unidata {

// The C library's atoi as glibc computes it (strtol, then kept to int), without
// the undefined behaviour of atoi on out-of-range text.
int text_to_int(const std::string& text);

// atof narrowed to a 32-bit float; out-of-range magnitudes become infinities
// as IEEE narrowing gives them, never undefined behaviour.
float text_to_float(const std::string& text);

// A float as alarm texts show it: "%.9g" (220.1 gives 220.100006), the digits
// boost::lexical_cast writes, with the C library's decimal point.
std::string float_text(float value);

// Appends float_text(value) to `text`.
void append_float_text(std::string& text, float value);

// The data identifier into a record's data_id field, least significant byte
// first.
inline void store_data_id(uint8_t (&field)[4], uint32_t value) {
  for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace unidata
