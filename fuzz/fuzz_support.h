// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace fuzz {

// A broken invariant is a finding: say which one and abort, so that libFuzzer
// keeps the input that broke it.
inline void require(bool holds, const std::string& invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant.c_str());
  std::abort();
}

// The plug-in and the master write diagnostic lines for every call; writing
// them would cost more than the code under test. PMX_FUZZ_TRACE in the
// environment keeps them, to explain a finding.
inline void silence_standard_output() {
  if (std::getenv("PMX_FUZZ_TRACE") == nullptr) std::cout.setstate(std::ios::failbit);
}

// Reads a fuzz input from the front, one decision at a time. Past the end every
// byte reads as 0, so every input is a complete script.
class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ == size_; }

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  uint16_t word() {
    const uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }

  // Up to `n` bytes, fewer when the input ends first.
  std::vector<uint8_t> bytes(std::size_t n) {
    const std::size_t take = n < size_ - at_ ? n : size_ - at_;
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

  // Everything up to the next byte `stop` (consumed, not returned), or to the end.
  std::vector<uint8_t> bytes_until(uint8_t stop) {
    std::vector<uint8_t> out;
    while (at_ < size_) {
      const uint8_t b = data_[at_++];
      if (b == stop) break;
      out.push_back(b);
    }
    return out;
  }

  std::vector<uint8_t> rest() { return bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
