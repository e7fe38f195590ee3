/*
 * Steers what a plug-in prints and listens in on it. One part works on the descriptor: it points
 * standard output elsewhere and puts it back when destroyed, so nested diversions must end in
 * reverse order. The other sits in std::cout as its stream buffer, cutting the text into lines for
 * a callback while passing it on unchanged.
 */
#include "diagnostics.h"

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
  // Text still buffered belongs to the old destination; unflushed, it would come out at the new
  // one.
  std::cout.flush();
  std::fflush(stdout);
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(target, STDOUT_FILENO) < 0) {
    // Kept at once, because close() may overwrite errno before the message is built.
    const int error = errno;
    if (saved_ >= 0) ::close(saved_);
    throw RuntimeFailure(std::string("cannot divert standard output: ") + std::strerror(error));
  }
}

StdoutDiversion::~StdoutDiversion() {
  // Flushed before the descriptor is put back, so that text written during the diversion still
  // goes to its target.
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

PluginOutput::PluginOutput(const std::string& destination, bool events_own_stdout) {
  if (destination == "-") {
    if (events_own_stdout) diversion_.emplace(STDERR_FILENO);
    description_ = events_own_stdout ? "standard error" : "standard output";
    return;
  }
  const bool drop = destination == "none";
  const int fd = drop
                     ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                     : ::open(destination.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    throw InputError(destination + ": cannot open the plug-in's log: " + std::strerror(error) +
                     " (--plugin-output FILE, - or none)");
  }
  try {
    // Standard output becomes a duplicate of this descriptor, which can therefore be closed on
    // success as well as on failure.
    diversion_.emplace(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  description_ = drop ? "nowhere" : absolute_path(destination);
}

DiagnosticTap::DiagnosticTap(std::function<void(const std::string&)> on_line)
    : target_(std::cout.rdbuf()), on_line_(std::move(on_line)) {
  std::cout.rdbuf(this);
}

// The old buffer returns first, so whatever the callback prints no longer passes through this
// object; an unfinished last line is then delivered.
DiagnosticTap::~DiagnosticTap() {
  std::cout.rdbuf(target_);
  if (!line_.empty()) on_line_(line_);
}

// Lines may arrive in pieces: "ab" followed by "c\nd" reports "abc" and holds "d" for the next
// write.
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

DiagnosticTap::int_type DiagnosticTap::overflow(int_type c) {
  // An end-of-file argument carries no character, so success is reported and nothing is forwarded.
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
