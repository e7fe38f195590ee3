// Reading the files a person hands the programs: settings, host tables,
// scenarios. Only regular files are read, and only up to a size limit, so that
// a FIFO, a device such as /dev/zero or a huge file is refused at once instead
// of blocking or filling the memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tool_input {

inline constexpr std::size_t kMaxInputBytes = 16u * 1024u * 1024u;

// A file refused or unreadable. what() is one line that starts with the path.
class FileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of the regular file at `path`. The file is opened without
// blocking and checked before anything is read. Throws FileRefused for a file
// that cannot be opened or read, that is not a regular file (a folder, a FIFO,
// a device, a socket), or that holds more than `limit` bytes.
std::string read_regular_file(const std::string& path, std::size_t limit = kMaxInputBytes);

}  // namespace tool_input
