#include "listen/device_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "input_file.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

// The multiplexer every pseudo-terminal master is opened through (/dev/ptmx,
// /dev/pts/ptmx), and the majors of the slave sides /dev/pts/N.
constexpr unsigned int kPtmxMajor = 5;
constexpr unsigned int kPtmxMinor = 2;
constexpr unsigned int kFirstPtySlaveMajor = 136;
constexpr unsigned int kLastPtySlaveMajor = 143;

// fdinfo and comm are a few lines.
constexpr std::size_t kMaxProcText = 64 * 1024;

bool all_digits(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small file of /proc through the guarded reader; empty when it is gone
// (the process ended) or unreadable.
std::string proc_text(const std::string& path) {
  try {
    return tool_input::read_regular_file(path, kMaxProcText);
  } catch (const std::exception&) {
    return {};
  }
}

// The "tty-index:" of a master-side descriptor's fdinfo: the N of the
// /dev/pts/N it drives. -1 when the file says none (a kernel before 4.19).
long master_index(const std::string& fdinfo_path) {
  std::istringstream info(proc_text(fdinfo_path));
  const std::string key = "tty-index:";
  for (std::string line; std::getline(info, line);)
    if (line.compare(0, key.size(), key) == 0)
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

std::string command_of(const std::string& comm_path) {
  std::istringstream comm(proc_text(comm_path));
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

}  // namespace

int list_folder(const std::string& path, std::vector<std::string>& names) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return errno;
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int failed = errno;
  ::closedir(folder);
  return failed;
}

int pseudo_terminal_index(dev_t device) {
  const unsigned int device_major = major(device);
  if (device_major < kFirstPtySlaveMajor || device_major > kLastPtySlaveMajor) return -1;
  return static_cast<int>((device_major - kFirstPtySlaveMajor) * 256 + minor(device));
}

DeviceHolders find_device_holders(const std::string& proc_root, dev_t device, pid_t self,
                                  const ListFolder& list) {
  DeviceHolders found;
  const int pty_index = pseudo_terminal_index(device);
  std::vector<std::string> processes;
  // Without the process table nothing can be told about anyone.
  if (list(proc_root, processes) != 0) {
    found.unreadable = 1;
    return found;
  }
  std::vector<pid_t> holders;
  for (const std::string& name : processes) {
    if (!all_digits(name) || name.size() > 9) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    const std::string process = proc_root + "/" + name;
    std::vector<std::string> descriptors;
    const int failed = list(process + "/fd", descriptors);
    if (failed == ENOENT || failed == ESRCH) continue;  // it ended meanwhile
    if (failed != 0) {
      ++found.unreadable;
      continue;
    }
    bool holds = false;
    bool far_end = false;
    for (const std::string& descriptor : descriptors) {
      struct stat status {};
      // stat follows the descriptor's link to the open file itself, whatever
      // path it was opened by (and even when that path is gone).
      if (::stat((process + "/fd/" + descriptor).c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        continue;
      if (status.st_rdev == device) holds = true;
      if (pty_index >= 0 && status.st_rdev == makedev(kPtmxMajor, kPtmxMinor)) {
        // A kernel that does not say which terminal a master drives leaves
        // the doubt to the process: it may be this line's far end.
        const long index = master_index(process + "/fdinfo/" + descriptor);
        if (index < 0 || index == pty_index) far_end = true;
      }
    }
    if (holds && !far_end) holders.push_back(pid);
  }
  std::sort(holders.begin(), holders.end());
  for (const pid_t pid : holders)
    found.holders.push_back({pid, command_of(proc_root + "/" + std::to_string(pid) + "/comm")});
  return found;
}

std::string describe_holders(const std::vector<DeviceHolder>& holders) {
  std::string text = holders.size() == 1 ? "process " : "processes ";
  for (std::size_t i = 0; i < holders.size(); ++i)
    text += (i > 0 ? ", " : "") + std::to_string(holders[i].pid) + " (" + holders[i].command + ")";
  return text;
}

std::string listen_elsewhere_advice() {
  return "listen through a second adapter on the same line, or on the gateway's port "
         "(tcp://HOST:PORT); --shared-ok listens beside it anyway, leaving its settings as they "
         "are";
}

std::vector<std::string> judge_holders(const std::string& port, const DeviceHolders& found,
                                       bool shared_ok) {
  std::vector<std::string> warnings;
  if (!found.holders.empty()) {
    const std::string holders = describe_holders(found.holders);
    if (!shared_ok)
      throw InputError(port + " is open in " + holders +
                       ": a listener on the master's own port takes bytes the master needs and "
                       "changes its settings; " +
                       listen_elsewhere_advice());
    warnings.push_back("listening beside " + holders + " on " + port +
                       " (--shared-ok): its settings are left as they are, but each byte goes "
                       "to one reader only, so either may miss bytes the other reads");
  }
  if (found.unreadable > 0)
    warnings.push_back("the open files of " + std::to_string(found.unreadable) +
                       (found.unreadable == 1 ? " process" : " processes") +
                       " (another user's) could not be read: if the master on " + port +
                       " is one of them, this listener disturbs it; listen through a second "
                       "adapter on the line instead");
  return warnings;
}

}  // namespace bench_host
