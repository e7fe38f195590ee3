// Every float bit pattern through float_g against printf: the proof that the
// alarm texts' own float writer gives printf's digits. Run by
// scripts/check-float-text; it takes a while (about an hour on one core).
//
// Usage: float_text_exhaustive PRECISION [FIRST LAST]   (bit patterns, hex)
// Prints the first mismatches and a summary; exits 1 on any mismatch.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unidata/float_format.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s PRECISION [FIRST LAST]\n", argv[0]);
    return 2;
  }
  std::setlocale(LC_ALL, "C");
  const int precision = std::atoi(argv[1]);
  if (precision < 1 || precision > 9) {
    std::fprintf(stderr, "precision must be 1 to 9, got %s\n", argv[1]);
    return 2;
  }
  const uint64_t first = argc == 4 ? std::strtoull(argv[2], nullptr, 16) : 0;
  const uint64_t last = argc == 4 ? std::strtoull(argv[3], nullptr, 16) : 0xFFFFFFFFu;
  uint64_t written = 0;
  uint64_t left_to_printf = 0;
  uint64_t mismatches = 0;
  for (uint64_t pattern = first; pattern <= last; ++pattern) {
    const auto bits = static_cast<uint32_t>(pattern);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    char ours[unidata::kFloatTextRoom + 1];
    const std::size_t length = unidata::float_g(ours, value, precision, ".");
    if (length == 0) {
      ++left_to_printf;
      continue;
    }
    ++written;
    char theirs[64];
    const int n =
        std::snprintf(theirs, sizeof theirs, "%.*g", precision, static_cast<double>(value));
    if (n < 0 || static_cast<std::size_t>(n) != length || std::memcmp(ours, theirs, length) != 0) {
      if (++mismatches <= 20) {
        ours[length] = '\0';
        std::printf("mismatch 0x%08x: ours %s, printf %s\n", bits, ours, theirs);
      }
    }
  }
  std::printf(
      "precision %d, patterns 0x%08llx..0x%08llx: %llu written by float_g, %llu left "
      "to printf, %llu mismatches\n",
      precision, static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
      static_cast<unsigned long long>(written), static_cast<unsigned long long>(left_to_printf),
      static_cast<unsigned long long>(mismatches));
  return mismatches == 0 ? 0 : 1;
}
