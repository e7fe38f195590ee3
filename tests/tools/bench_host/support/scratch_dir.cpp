/*
 * Gives a test a private directory on disk and small helpers to fill and inspect it. The
 * constructor makes the directory and the destructor deletes the tree; in between, write() builds
 * a path below it and leaves the writing to write_at().
 */
#include "scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench_host_test {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern must be a writable string ending in them. An
  // empty TMPDIR counts as unset.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pmx-host-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
  const std::string path = file(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_at(path, text);
  return path;
}

void ScratchDir::write_at(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace bench_host_test
