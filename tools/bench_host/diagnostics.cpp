/*
 * Points descriptor 1 at standard error while the original output stays on a saved descriptor, and
 * watches std::cout line by line through a replaced stream buffer. The tap sets up no buffer of
 * its own: characters arrive in overflow or xsputn, pass through scan and go on to the old buffer.
 * Both types undo their change in the destructor.
 */
#include "diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "bench_error.h"

namespace bench_host {

StdoutDiversion::StdoutDiversion() {
  // Text already buffered belongs to the original output and has to leave before the switch.
  std::cout.flush();
  std::fflush(stdout);
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // The destructor does not run after a throwing constructor, so the copy is closed here, with
    // errno kept from the failed call.
    const int error = errno;
    if (saved_ >= 0) ::close(saved_);
    throw RuntimeFailure(std::string("cannot divert standard output: ") + std::strerror(error));
  }
}

StdoutDiversion::~StdoutDiversion() {
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

DiagnosticTap::DiagnosticTap(std::function<void(const std::string&)> on_line)
    : target_(std::cout.rdbuf()), on_line_(std::move(on_line)) {
  std::cout.rdbuf(this);
}

DiagnosticTap::~DiagnosticTap() {
  std::cout.rdbuf(target_);
  if (!line_.empty()) on_line_(line_);
}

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
