// The meter's measurement record: 119 bytes, no padding, every multi-byte field
// least significant byte first. It is published, stored as history and restored
// from the host's cache, so its layout is a storage format and must not move.
//
// Fields are byte arrays: the record has alignment 1 and the same bytes on any
// host, whatever its byte order. Read and write them with load_u32/store_u32.
#pragma once

#include <cstddef>
#include <cstdint>

struct PMX4410TQ_Data_t {
  uint8_t data_id[4];   // the device's data identifier
  uint8_t r7_10[8];     // raw registers 7..10
  uint8_t Ua[4];        // register pair 366-367, 1/10000 V
  uint8_t Ub[4];        // 368-369
  uint8_t Uc[4];        // 370-371
  uint8_t Ia[4];        // 372-373, 1/10000 A, times the CT ratio
  uint8_t Ib[4];        // 374-375
  uint8_t Ic[4];        // 376-377
  uint8_t r378_379[4];  // 378-379 .. 400-401: times the CT ratio
  uint8_t r380_381[4];
  uint8_t r382_383[4];
  uint8_t r384_385[4];
  uint8_t r386_387[4];
  uint8_t r388_389[4];
  uint8_t r390_391[4];
  uint8_t r392_393[4];
  uint8_t r394_395[4];
  uint8_t r396_397[4];
  uint8_t r398_399[4];
  uint8_t r400_401[4];
  uint8_t r402_409[16];   // raw registers 402..409
  uint8_t r4096_4097[4];  // times the CT ratio
  uint8_t r4144_4145[4];  // times the CT ratio
  uint8_t r4192_4193[4];  // times the CT ratio
  uint8_t ttime[7];       // low 7 bytes of the packed round time
};

static_assert(sizeof(PMX4410TQ_Data_t) == 119, "the record is exactly 119 bytes");
static_assert(alignof(PMX4410TQ_Data_t) == 1, "the record has no alignment padding");
static_assert(offsetof(PMX4410TQ_Data_t, data_id) == 0);
static_assert(offsetof(PMX4410TQ_Data_t, r7_10) == 4);
static_assert(offsetof(PMX4410TQ_Data_t, Ua) == 12);
static_assert(offsetof(PMX4410TQ_Data_t, Ub) == 16);
static_assert(offsetof(PMX4410TQ_Data_t, Uc) == 20);
static_assert(offsetof(PMX4410TQ_Data_t, Ia) == 24);
static_assert(offsetof(PMX4410TQ_Data_t, Ib) == 28);
static_assert(offsetof(PMX4410TQ_Data_t, Ic) == 32);
static_assert(offsetof(PMX4410TQ_Data_t, r378_379) == 36);
static_assert(offsetof(PMX4410TQ_Data_t, r400_401) == 80);
static_assert(offsetof(PMX4410TQ_Data_t, r402_409) == 84);
static_assert(offsetof(PMX4410TQ_Data_t, r4096_4097) == 100);
static_assert(offsetof(PMX4410TQ_Data_t, r4144_4145) == 104);
static_assert(offsetof(PMX4410TQ_Data_t, r4192_4193) == 108);
static_assert(offsetof(PMX4410TQ_Data_t, ttime) == 112);

inline uint32_t load_u32(const uint8_t (&field)[4]) {
  return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
         static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
}

inline void store_u32(uint8_t (&field)[4], uint32_t value) {
  field[0] = static_cast<uint8_t>(value);
  field[1] = static_cast<uint8_t>(value >> 8);
  field[2] = static_cast<uint8_t>(value >> 16);
  field[3] = static_cast<uint8_t>(value >> 24);
}

// Stores a 16-bit register at `offset` of a raw-register field.
inline void store_u16(uint8_t* field, std::size_t offset, uint16_t value) {
  field[offset] = static_cast<uint8_t>(value);
  field[offset + 1] = static_cast<uint8_t>(value >> 8);
}
