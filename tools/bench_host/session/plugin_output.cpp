/*
 * Controls where text written to standard output ends up. StdoutDiversion swaps descriptor 1 and
 * keeps the original; PluginOutput uses it to collect output in a temporary file until settle()
 * copies that to the real destination and points descriptor 1 there. DiagnosticTap works one level
 * higher, on the std::cout buffer, and reports lines as they pass. Each of them undoes its change
 * in its destructor, so nested uses must end in reverse order.
 */
#include "plugin_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "shared/bench_error.h"

namespace bench_host {

StdoutDiversion::StdoutDiversion(int target) {
  // std::cout and stdio may both hold unwritten text; flushed after the switch, it would land in
  // the new target.
  std::cout.flush();
  std::fflush(stdout);
  // The copy is numbered 3 or higher, so it never takes the place of a standard stream, and it is
  // closed on exec.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(target, STDOUT_FILENO) < 0) {
    // errno is saved first because close may overwrite it. The destructor will not run after this
    // throw, so the copy is closed here.
    const int error = errno;
    if (saved_ >= 0) ::close(saved_);
    throw RuntimeFailure(std::string("cannot divert standard output: ") + std::strerror(error));
  }
}

StdoutDiversion::~StdoutDiversion() {
  // Text still buffered belongs to the diversion's target, so it is flushed before descriptor 1
  // goes back.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

namespace {

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

}  // namespace

PluginOutput::PluginOutput(const std::string& destination, bool events_own_stdout)
    : destination_(destination), events_own_stdout_(events_own_stdout) {
  if (destination == "none") {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      throw RuntimeFailure(std::string("/dev/null: cannot open: ") + std::strerror(errno));
    try {
      // Descriptor 1 gets its own reference to /dev/null, so fd is closed whether or not this
      // succeeds. held_ stays null on this path, which makes settle() do nothing.
      diversion_.emplace(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    description_ = "nowhere";
    return;
  }
  if (destination == "-")
    description_ = events_own_stdout ? "standard error" : "standard output";
  else
    description_ = absolute_path(destination);
  held_ = std::tmpfile();
  if (held_ == nullptr)
    throw RuntimeFailure(std::string("cannot hold the plug-in's lines: ") + std::strerror(errno));
  try {
    diversion_.emplace(::fileno(held_));
  } catch (...) {
    std::fclose(held_);
    held_ = nullptr;
    throw;
  }
}

PluginOutput::~PluginOutput() {
  // Ending the diversion flushes into the held file, so that file must still be open. If settle()
  // never completed, the held lines vanish with it.
  diversion_.reset();
  if (held_ != nullptr) std::fclose(held_);
}

void PluginOutput::settle() {
  if (held_ == nullptr) return;
  std::cout.flush();
  std::fflush(stdout);
  int target = -1;
  bool opened = false;
  if (destination_ == "-") {
    target = events_own_stdout_ ? STDERR_FILENO : diversion_->owned_stdout();
  } else {
    // Opened before anything is copied, so a failure leaves the held lines and the diversion as
    // they were.
    target = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (target < 0) {
      const int error = errno;
      throw InputError(destination_ + ": cannot open the plug-in's log: " + std::strerror(error) +
                       " (--plugin-output FILE, - or none)");
    }
    opened = true;
  }
  // Descriptor 1 is a duplicate of this one and shares its file offset, so rewinding moves both.
  // Nothing may write to standard output between here and the dup2 below, or it would overwrite
  // held lines.
  const int held = ::fileno(held_);
  char buffer[8192];
  ::lseek(held, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(held, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // write may take only part of the buffer: if 5000 of 8192 bytes go, the next turn offers the
    // remaining 3192.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(target, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
  }
  const bool moved = ::dup2(target, STDOUT_FILENO) >= 0;
  const int error = errno;
  // Only a descriptor opened here is closed; standard error and the saved standard output are
  // borrowed.
  if (opened) ::close(target);
  if (!moved)
    throw RuntimeFailure(std::string("cannot divert standard output: ") + std::strerror(error));
  // Clearing held_ marks the output as settled. The diversion stays in place, and its destructor
  // still restores the original standard output.
  std::fclose(held_);
  held_ = nullptr;
}

DiagnosticTap::DiagnosticTap(std::function<void(const std::string&)> on_line)
    : target_(std::cout.rdbuf()), on_line_(std::move(on_line)) {
  std::cout.rdbuf(this);
}

DiagnosticTap::~DiagnosticTap() {
  // The old buffer goes back first, so a callback that prints the unfinished last line does not
  // come back into this object.
  std::cout.rdbuf(target_);
  if (!line_.empty()) on_line_(line_);
}

// Lines may arrive in pieces: "ab" followed by "c\n" gives one call with "abc". The callback runs
// before the text reaches the target and must not write to std::cout, as that would re-enter this
// function while line_ is still in use.
void DiagnosticTap::scan(const char* text, std::streamsize count) {
  for (std::streamsize i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      on_line_(line_);
      line_.clear();
    } else {
      line_ += text[i];
    }
  }
}

// No put area is set up, so single characters arrive here one by one. An eof argument carries no
// character and is answered with a value that means success.
DiagnosticTap::int_type DiagnosticTap::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  scan(&ch, 1);
  return target_->sputc(ch);
}

std::streamsize DiagnosticTap::xsputn(const char* text, std::streamsize count) {
  scan(text, count);
  return target_->sputn(text, count);
}

int DiagnosticTap::sync() {
  return target_->pubsync();
}

}  // namespace bench_host
