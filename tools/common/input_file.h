// The one guard for every file a person hands the programs. Only regular files
// are read, so that a FIFO, a folder or a device such as /dev/zero is refused at
// once instead of blocking or never ending. Files parsed whole (settings, host
// tables, rule files, scenarios) are also refused above kMaxInputBytes, plug-in
// files above kMaxPluginFileBytes, so that a huge file cannot fill the memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tool_input {

// Thousands of times what a real settings, rule or scenario file holds, and the
// plug-in's own bound for its rule file.
inline constexpr std::size_t kMaxInputBytes = 16u * 1024u * 1024u;
// A plug-in built with full debug information is a few MiB.
inline constexpr std::size_t kMaxPluginFileBytes = 256u * 1024u * 1024u;

// A file refused or unreadable. what() is one line that starts with the path;
// error_number() is the errno of a failed open or read, 0 for a file refused
// for its kind or its size.
class FileRefused : public std::runtime_error {
 public:
  explicit FileRefused(const std::string& message, int error_number = 0)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// The whole content of the regular file at `path`. The file is opened without
// blocking and checked before anything is read. Throws FileRefused for a file
// that cannot be opened or read, that is not a regular file (a folder, a FIFO,
// a device, a socket), or that holds more than `limit` bytes.
std::string read_regular_file(const std::string& path, std::size_t limit = kMaxInputBytes);

// As read_regular_file, with "-" for standard input (refused above `limit` in
// the same way, as "standard input: ...").
std::string read_input(const std::string& path, std::size_t limit = kMaxInputBytes);

// For a file that another library opens by its path (an SQLite database, a
// plug-in for the dynamic loader): throws FileRefused when `path` names
// something that exists and is not a regular file. A missing or unreachable
// path passes, for that library to report in its own words. Looks at the
// path without opening what it names, so nothing blocks. No size limit.
void refuse_unless_regular(const std::string& path);

}  // namespace tool_input
