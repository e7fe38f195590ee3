// Who else has a serial device open, read from the process table (/proc):
// a listener must not share a port with the master that drives it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench_host {

struct DeviceHolder {
  pid_t pid = 0;
  std::string command;  // the process's name (its comm), "?" when unknown
};

struct DeviceHolders {
  std::vector<DeviceHolder> holders;  // by pid, lowest first
  // Processes whose descriptors could not be read (another user's, for a
  // user without privilege): any of them may hold the device unseen.
  int unreadable = 0;
};

// Lists the names in the folder at `path` into `names`. Returns 0, or the
// errno of the failure. The search reads every folder through it, so that a
// test can stand in for the permission checks that root never meets.
using ListFolder = std::function<int(const std::string& path, std::vector<std::string>& names)>;

// The folder's names through opendir/readdir, "." and ".." left out.
int list_folder(const std::string& path, std::vector<std::string>& names);

// The processes under `proc_root` (a /proc tree: PID/fd/N opens as the file
// descriptor N of process PID, PID/fdinfo/N describes it, PID/comm names the
// process), other than `self`, with a descriptor on the character device
// numbered `device` (an st_rdev), by whatever path they opened it. A process
// that also holds the master side of that pseudo-terminal is the line's far
// end (a simulator, a test), not another master: it is not counted. A process
// that ends during the search is passed over.
DeviceHolders find_device_holders(const std::string& proc_root, dev_t device, pid_t self,
                                  const ListFolder& list = list_folder);

// The index N of the pseudo-terminal /dev/pts/N whose slave side is `device`,
// or -1 for any other device.
int pseudo_terminal_index(dev_t device);

// "process 812 (pmx-host)", "processes 812 (pmx-host), 944 (socat)".
std::string describe_holders(const std::vector<DeviceHolder>& holders);

// What a listener on `port` does about what the search found. Throws
// InputError naming the holders and what to do instead when the port is held
// and `shared_ok` is false. Returns the warnings to print, one line each:
// processes that could not be read, and with `shared_ok` the holders it
// listens beside.
std::vector<std::string> judge_holders(const std::string& port, const DeviceHolders& found,
                                       bool shared_ok);

// What to do instead of listening on a port that a master holds, for the
// error line.
std::string listen_elsewhere_advice();

}  // namespace bench_host
