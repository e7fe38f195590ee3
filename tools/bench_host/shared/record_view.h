// Reading a published or stored meter record for people and for the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bench_host {

// The fields of a 119-byte meter record that the bench host shows.
struct RecordView {
  uint32_t data_id = 0;
  // Phase voltages and currents in units of 1/10000 V and 1/10000 A.
  uint32_t Ua = 0, Ub = 0, Uc = 0, Ia = 0, Ib = 0, Ic = 0;
  // The round time as "YYYY-MM-DDTHH:MM:SS"; empty when the packed time is not
  // a calendar time (all zero, a month of 13, ...).
  std::optional<std::string> time;
};

// The view of `bytes`, or nothing when `length` is not the record's 119 bytes.
std::optional<RecordView> view_record(const unsigned char* bytes, std::size_t length);

// The local time packed in the 7 low bytes of a host time stamp (year low and
// high byte, month, day, hour, minute, second) as "YYYY-MM-DDTHH:MM:SS", or
// nothing when they do not make a calendar time.
std::optional<std::string> packed_time_text(const unsigned char* packed7);

// Lower-case hexadecimal of the bytes, two digits each, no separators.
std::string hex_text(const unsigned char* bytes, std::size_t length);

// A reading in units of 1/10000 as the shortest decimal that names it exactly.
double scaled_reading(uint32_t raw);

// The double whose shortest decimal text reads back as `value`: 230.1f gives
// 230.1, not 230.100006103515625. Keeps event values readable and exact.
double shortest_double(float value);

// `value` as the shortest decimal text that reads back as it.
std::string decimal_text(double value);

}  // namespace bench_host
