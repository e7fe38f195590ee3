// What a listener reads: bytes and when they arrived, from a port opened
// read-only, from a gateway, or from a capture. None of these can send: a
// listener has no way to write to the line it hears.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/spdevice.h"

namespace bench_host {

struct HeardSettings {
  int baud = 9600;
  EnumParity parity = ParityNone;
  int stop_bits = 1;
};

class HeardSource {
 public:
  virtual ~HeardSource() = default;
  // Reads what has arrived, waiting at most `wait` for it. Returns the count
  // read with `at` its arrival (from the source's origin), 0 when nothing came
  // in time, -1 when the source ended (a capture) or failed (why in failure()).
  virtual long receive(unsigned char* buffer, std::size_t capacity, std::chrono::microseconds wait,
                       std::chrono::microseconds& at) = 0;
  // The time now on the source's clock.
  virtual std::chrono::microseconds now() const = 0;
  virtual std::string failure() const { return failure_; }

 protected:
  std::string failure_;
};

// A serial port or pseudo-terminal opened read-only and without the exclusive
// mark (another program is the master on it), set to `settings`; or, for
// "tcp://HOST:PORT", a connection to a gateway that is never written to.
// Throws InputError naming the port when it cannot be opened, and for a
// "modbus-tcp://" address (such a gateway answers only its own client).
std::unique_ptr<HeardSource> open_heard_port(const std::string& port,
                                             const HeardSettings& settings);

// A capture file: the first line is "pmx-capture 1 BAUD PARITY STOP_BITS",
// then records of: 'R', the arrival in microseconds (8 bytes, little-endian,
// never decreasing), the byte count (2 bytes, little-endian, 1 to 4096), the
// bytes, and the CRC-16/MODBUS of the record so far (2 bytes, low first).
inline constexpr const char kCaptureMagic[] = "pmx-capture";
inline constexpr int kCaptureVersion = 1;
inline constexpr std::size_t kCaptureMaxChunk = 4096;

// Writes a capture as it is heard, flushed record by record.
class CaptureWriter {
 public:
  // Throws InputError naming the file when it cannot be created.
  CaptureWriter(const std::string& path, const HeardSettings& settings);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  // Throws RuntimeFailure naming the file when a write fails.
  void write(const unsigned char* bytes, std::size_t length, std::chrono::microseconds at);
  void finish();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// A capture read as a stream, every record checked as it comes. Throws
// tool_input::FileRefused for a FIFO, a folder or anything but a regular file,
// and InputError "FILE: offset N: ..." for a bad header. receive() throws
// InputError "FILE: offset N: ..." for a corrupt or truncated record.
class CaptureSource final : public HeardSource {
 public:
  explicit CaptureSource(const std::string& path);
  ~CaptureSource() override;
  const HeardSettings& settings() const { return settings_; }
  long receive(unsigned char* buffer, std::size_t capacity, std::chrono::microseconds wait,
               std::chrono::microseconds& at) override;
  std::chrono::microseconds now() const override { return last_; }

 private:
  [[noreturn]] void corrupt(const std::string& what) const;
  bool read_exact(unsigned char* into, std::size_t length);

  std::string path_;
  std::FILE* file_ = nullptr;
  HeardSettings settings_;
  long long offset_ = 0;        // of the next byte to read
  long long record_start_ = 0;  // of the record being read
  std::chrono::microseconds last_{0};
};

// "none", "even" or "odd" <-> the parity.
bool parse_parity_word(const std::string& word, EnumParity& parity);

}  // namespace bench_host
