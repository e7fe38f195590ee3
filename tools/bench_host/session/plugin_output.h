// Where the plug-in's diagnostic lines go, and a tap that watches them.
//
// The plug-in writes its diagnostics to standard output through std::cout.
// When standard output belongs to something else (events, or the JSON of
// `check`), the diagnostics must not mix into it: the original standard output
// is kept on a descriptor of its own for that owner, and descriptor 1 (and with
// it std::cout, stdout and anything else the plug-in may use) becomes standard
// error.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <streambuf>
#include <string>

namespace bench_host {

// Moves the process's standard output aside. `owned_stdout()` is a descriptor
// of the original standard output; descriptor 1 then writes to `target`
// (standard error unless told otherwise). The destructor puts standard output
// back.
class StdoutDiversion {
 public:
  explicit StdoutDiversion(int target = 2);
  ~StdoutDiversion();
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;

  int owned_stdout() const { return saved_; }

 private:
  int saved_ = -1;
};

// Where the plug-in's lines go for a run or a replay: `destination` is a file
// (appended to), "-" for standard output as it stands (standard error when the
// events own standard output), or "none". Until `settle()` the lines are held
// in a temporary file of no name, so that input refused before then leaves no
// log and prints nothing but its error.
class PluginOutput {
 public:
  PluginOutput(const std::string& destination, bool events_own_stdout);
  ~PluginOutput();
  PluginOutput(const PluginOutput&) = delete;
  PluginOutput& operator=(const PluginOutput&) = delete;

  // Once the input has passed: opens the destination, hands it what was held
  // and sends the plug-in's further lines there. Throws InputError naming a
  // file that cannot be opened. Does nothing the second time.
  void settle();

  // A descriptor of the process's original standard output, for the events.
  int owned_stdout() const { return diversion_ ? diversion_->owned_stdout() : 1; }
  // What the view says about where the lines went: the file's absolute path,
  // "standard output", "standard error" or "nowhere".
  const std::string& description() const { return description_; }

 private:
  std::string destination_;
  bool events_own_stdout_ = false;
  std::FILE* held_ = nullptr;
  std::optional<StdoutDiversion> diversion_;
  std::string description_;
};

// The file the plug-in's lines go to when the command line names none.
inline constexpr const char kDefaultPluginLog[] = "pmx-host-plugin.log";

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
