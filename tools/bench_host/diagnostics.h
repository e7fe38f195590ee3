// Where the plug-in's diagnostic lines go, and a tap that watches them.
//
// The plug-in writes its diagnostics to standard output through std::cout.
// When standard output belongs to something else (events, or the JSON of
// `check`), the diagnostics must not mix into it: the original standard output
// is kept on a descriptor of its own for that owner, and descriptor 1 (and with
// it std::cout, stdout and anything else the plug-in may use) becomes standard
// error.
#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace bench_host {

// Moves the process's standard output aside. `owned_stdout()` is a descriptor
// of the original standard output; descriptor 1 then writes to standard error.
// The destructor puts standard output back.
class StdoutDiversion {
 public:
  StdoutDiversion();
  ~StdoutDiversion();
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;

  int owned_stdout() const { return saved_; }

 private:
  int saved_ = -1;
};

// Passes everything written to std::cout through unchanged and hands each
// complete line (without its end) to `on_line`. Restores std::cout on
// destruction.
class DiagnosticTap final : public std::streambuf {
 public:
  explicit DiagnosticTap(std::function<void(const std::string&)> on_line);
  ~DiagnosticTap() override;
  DiagnosticTap(const DiagnosticTap&) = delete;
  DiagnosticTap& operator=(const DiagnosticTap&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void scan(const char* text, std::streamsize count);

  std::streambuf* target_;
  std::function<void(const std::string&)> on_line_;
  std::string line_;
};

}  // namespace bench_host
