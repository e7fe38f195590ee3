/*
 * Reads files and standard input whole into a string under a size limit, and refuses paths that
 * name something other than a regular file. The order is open, fstat on the open descriptor, then
 * read, so kind and size are judged on the very file that gets read, even if the path is replaced
 * meanwhile. Descriptor closes the file on every way out, including the throws.
 * refuse_unless_regular does the kind check alone, for paths that are opened elsewhere.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tool_input {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Exact multiples of a MiB read as such: 16777216 gives "16 MiB", 1000 gives "1000 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1024u * 1024u) == 0) return std::to_string(bytes / (1024u * 1024u)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps one reused by then.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_regular_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) throw FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    throw FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
  if (!S_ISREG(status.st_mode))
    throw FileRefused(path + ": cannot read: " + kind_of(status.st_mode) + ", not a regular file");
  const std::string too_large = path + ": cannot read: larger than " + size_text(limit);
  if (static_cast<unsigned long long>(status.st_size) > limit) throw FileRefused(too_large);

  std::string text;
  // Bounded by the check above; the loop still reads to end of file, as the size may have changed
  // since.
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileRefused(path + ": cannot read: " + std::strerror(errno), errno);
    }
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(got) > limit) throw FileRefused(too_large);
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string read_input(const std::string& path, std::size_t limit) {
  if (path != "-") return read_regular_file(path, limit);
  std::string text;
  char buffer[65536];
  // A short last read sets the fail state yet delivers bytes, hence gcount: 70000 bytes arrive as
  // 65536 and then 4464.
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
    if (text.size() > limit)
      throw FileRefused("standard input: more than " + std::to_string(limit) + " bytes");
  }
  if (std::cin.bad()) throw FileRefused("standard input: cannot read");
  return text;
}

void refuse_unless_regular(const std::string& path) {
  // O_PATH opens neither a FIFO nor a device: it only names the file.
  const Descriptor file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (file.get() < 0) return;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return;
  if (!S_ISREG(status.st_mode))
    throw FileRefused(path + ": cannot read: " + kind_of(status.st_mode) + ", not a regular file");
}

}  // namespace tool_input
