// A directory of its own for one test, removed with everything in it.
#pragma once

#include <string>

namespace bench_host_test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to `name` (creating folders on the way) and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // Writes `text` to the file at `path`.
  static void write_at(const std::string& path, const std::string& text);

 private:
  std::string path_;
};

// The whole contents of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

bool file_exists(const std::string& path);

}  // namespace bench_host_test
