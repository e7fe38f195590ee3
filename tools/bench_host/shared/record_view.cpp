/*
 * Reads a packed meter record into plain fields and turns times, bytes and numbers into text.
 * view_record refuses a wrong length before it touches the bytes, and leaves the time empty when
 * packed_time_text finds no calendar time, so a bad time does not cost the readings. The two
 * shortest-decimal functions print with growing precision until the text reads back as the same
 * value.
 */
#include "record_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/pmx4410tq_data.h"

namespace bench_host {

namespace {

bool leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be 1 to 12, as it indexes the table.
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::string> packed_time_text(const unsigned char* packed7) {
  // Low byte first: E8 07 is 232 + 7 * 256 = 2024.
  const unsigned year = static_cast<unsigned>(packed7[0]) | static_cast<unsigned>(packed7[1]) << 8;
  const unsigned month = packed7[2], day = packed7[3];
  const unsigned hour = packed7[4], minute = packed7[5], second = packed7[6];
  // The month is checked before days_in_month is called, and || stops at the first failure, so the
  // table is never read out of range.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return std::string(text);
}

std::optional<RecordView> view_record(const unsigned char* bytes, std::size_t length) {
  if (bytes == nullptr || length != sizeof(PMX4410TQ_Data_t)) return std::nullopt;
  // The record has alignment 1, so the bytes can be read in place.
  const auto* record = reinterpret_cast<const PMX4410TQ_Data_t*>(bytes);
  RecordView view;
  view.data_id = load_u32(record->data_id);
  view.Ua = load_u32(record->Ua);
  view.Ub = load_u32(record->Ub);
  view.Uc = load_u32(record->Uc);
  view.Ia = load_u32(record->Ia);
  view.Ib = load_u32(record->Ib);
  view.Ic = load_u32(record->Ic);
  view.time = packed_time_text(record->ttime);
  return view;
}

std::string hex_text(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

double scaled_reading(uint32_t raw) {
  // At most ten significant digits: the quotient's shortest text is exact.
  return static_cast<double>(raw) / 10000.0;
}

double shortest_double(float value) {
  // NaN equals nothing, so the loop below could not recognise it.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  // Nine significant digits are enough to tell any two floats apart, so the last pass matches at
  // the latest.
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return std::strtod(text, nullptr);
}

std::string decimal_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
  char text[64];
  int precision = 1;
  // Seventeen digits do the same for a double.
  for (; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  // %g switches to an exponent for 230 at two digits ("2.3e+02"); people read
  // plain decimals, so the same digits are written without one.
  const char* exponent = std::strchr(text, 'e');
  if (exponent != nullptr) {
    const int power = std::atoi(exponent + 1);
    // 230 matches at precision 2 with power 2, so it gets max(0, 2 - 1 - 2) = 0 decimals: "230".
    // 0.00001 matches at precision 1 with power -5 and gets 5 decimals. Powers outside the range
    // keep the exponent.
    if (power >= -6 && power < 17)
      std::snprintf(text, sizeof text, "%.*f", std::max(0, precision - 1 - power), value);
  }
  return text;
}

}  // namespace bench_host
