// What a listener reads: bytes and when they arrived, from a port opened
// read-only, from a gateway, or from a capture. None of these can send: a
// listener has no way to write to the line it hears.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The line a listener is told to hear: each value that an option or a
// settings file gave. What is not given is the port's own with --shared-ok,
// 9600 baud 8N1 otherwise.
struct AskedLine {
  std::optional<int> baud;
  std::optional<EnumParity> parity;
  std::optional<int> stop_bits;
};

// The asked values over `base`.
HeardSettings asked_over(const AskedLine& asked, HeardSettings base);

struct HeardPort {
  std::unique_ptr<HeardSource> source;
  HeardSettings line;                 // the line heard
  std::vector<std::string> warnings;  // one line each, for standard error
  bool settings_kept = false;         // beside a holder: the port's settings left as they are
};

// Opens a line to hear without ever writing to it.
//
// A serial port or pseudo-terminal is opened read-only, and only when no
// other program has it open (looked for in /proc, by device number) and it
// does not carry the exclusive mark: a listener beside the master on one port
// would take the bytes the master reads and its settings would change the
// master's. Otherwise it throws InputError naming the holder and what to do
// instead, having changed nothing. Processes whose descriptors cannot be read
// (another user's) are a warning. On a port of its own the listener sets the
// line (a pseudo-terminal keeps no parity bit: parity is left off there) and
// puts the port's settings back when the source is destroyed. With
// `shared_ok` it may listen beside a holder and never changes the port's
// settings: the line is the port's, and an asked value that differs from it
// is refused (InputError).
//
// "tcp://HOST:PORT" is a connection to a gateway that is never written to, at
// the asked line (for the timing figures). Throws InputError naming the port
// when it cannot be opened, and for a "modbus-tcp://" address (such a gateway
// answers only its own client).
HeardPort open_heard_port(const std::string& port, const AskedLine& asked, bool shared_ok);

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
  // Creates the file, or with `replace` takes an existing one (emptied only
  // when begin() is called). Throws InputError naming the file when it exists
  // and `replace` is false, when it is not a regular file, or when it cannot
  // be created. A writer destroyed before begin() removes the file it created
  // and leaves one it took as it was.
  CaptureWriter(const std::string& path, bool replace);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  // Writes the header. Throws RuntimeFailure naming the file when it cannot.
  void begin(const HeardSettings& settings);
  // Throws RuntimeFailure naming the file when a write fails.
  void write(const unsigned char* bytes, std::size_t length, std::chrono::microseconds at);
  void finish();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
  bool begun_ = false;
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

}  // namespace bench_host
