/*
 * Keeps a command from overwriting its own input, comparing the paths as text first and then by
 * device and inode.
 */
#include "output_files.h"

#include <sys/stat.h>

#include "shared/bench_error.h"

namespace bench_host {

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  // A path that stat cannot examine, such as an output not yet created, matches nothing.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void refuse_same_file(const std::string& output, const std::string& input,
                      const std::string& what) {
  if (output.empty() || input.empty() || output == "-") return;
  if (output == input || same_file(output, input)) throw InputError(output + ": " + what);
}

}  // namespace bench_host
