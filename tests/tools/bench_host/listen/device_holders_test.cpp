// The search for other holders of a port, over a made-up process table: each
// process a folder with fd/N links to what it holds, as /proc has them.
#include "listen/device_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "host/pty_pair.h"
#include "shared/bench_error.h"
#include "support/scratch_dir.h"

namespace bench_host {
namespace {

using bench_host_test::ScratchDir;

class DeviceHolders_ : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line_.ok());
    ASSERT_TRUE(other_.ok());
    struct stat status {};
    ASSERT_EQ(::stat(line_.slave_path().c_str(), &status), 0);
    device_ = status.st_rdev;
    index_ = pseudo_terminal_index(device_);
    ASSERT_GE(index_, 0);
  }

  // Process `pid` named `command`, holding each of `files` as descriptor 3, 4...
  void process(int pid, const std::string& command, const std::vector<std::string>& files) {
    const std::string folder = root() + "/" + std::to_string(pid);
    dir_.write(std::to_string(pid) + "/comm", command + "\n");
    dir_.write(std::to_string(pid) + "/fdinfo/.keep", "");
    ASSERT_EQ(::mkdir((folder + "/fd").c_str(), 0755), 0);
    int descriptor = 3;
    for (const std::string& file : files) {
      ASSERT_EQ(::symlink(file.c_str(), (folder + "/fd/" + std::to_string(descriptor)).c_str()), 0);
      ++descriptor;
    }
  }

  // Says that descriptor `descriptor` of `pid` drives /dev/pts/`index`.
  void master_of(int pid, int descriptor, int index) {
    dir_.write(std::to_string(pid) + "/fdinfo/" + std::to_string(descriptor),
               "pos:\t0\nflags:\t02\nmnt_id:\t23\ntty-index:\t" + std::to_string(index) + "\n");
  }

  std::string root() const { return dir_.path(); }

  static std::set<int> pids(const DeviceHolders& found) {
    std::set<int> holding;
    for (const DeviceHolder& holder : found.holders) holding.insert(holder.pid);
    return holding;
  }

  ScratchDir dir_;
  PtyPair line_;
  PtyPair other_;  // another terminal, whose master some process also holds
  dev_t device_ = 0;
  int index_ = -1;
};

TEST_F(DeviceHolders_, FindsEveryHolderByDeviceNumberButNotTheLinesFarEnd) {
  const std::string alias = dir_.file("ttyMaster");
  ASSERT_EQ(::symlink(line_.slave_path().c_str(), alias.c_str()), 0);
  process(100, "pmx-host", {"/dev/null", line_.slave_path()});  // the master
  process(101, "socat", {alias});                               // by another path
  // A simulator: the master side of this line and its slave, held open.
  process(102, "pmx-meter-sim", {"/dev/ptmx", line_.slave_path()});
  master_of(102, 3, index_);
  // A terminal emulator's master side of another terminal, and this line.
  process(103, "xterm", {"/dev/ptmx", line_.slave_path()});
  master_of(103, 3, index_ + 1);
  process(104, "cat", {"/dev/null", dir_.file("104/comm"), other_.slave_path()});
  process(105, "pmx-host", {line_.slave_path()});         // the searcher itself
  dir_.write("net/dev", "");                              // not a process
  ASSERT_EQ(::mkdir(dir_.file("106").c_str(), 0755), 0);  // ended: no fd folder

  const DeviceHolders found = find_device_holders(root(), device_, 105);
  EXPECT_EQ(pids(found), (std::set<int>{100, 101, 103}));
  EXPECT_EQ(found.unreadable, 0);
  ASSERT_EQ(found.holders.size(), 3u);
  EXPECT_EQ(found.holders[0].command, "pmx-host");
  EXPECT_EQ(describe_holders(found.holders), "processes 100 (pmx-host), 101 (socat), 103 (xterm)");
}

// Root reads every process; a user reads only their own. Folders that the
// search may not list stand for another user's processes.
TEST_F(DeviceHolders_, CountsWhatItMayNotReadAndGoesOn) {
  process(100, "pmx-host", {line_.slave_path()});
  process(101, "socat", {line_.slave_path()});
  process(102, "bash", {"/dev/null"});
  struct Case {
    const char* name;
    std::set<std::string> denied;  // folders under the root; "" the root itself
    std::set<int> holders;
    int unreadable;
  };
  const Case cases[] = {
      {"the master's descriptors", {"/100/fd"}, {101}, 1},
      {"every other process's", {"/100/fd", "/101/fd", "/102/fd"}, {}, 3},
      {"the process table itself", {""}, {}, 1},
  };
  for (const Case& c : cases) {
    const ListFolder list = [&](const std::string& path, std::vector<std::string>& names) {
      if (path.compare(0, root().size(), root()) == 0 && c.denied.count(path.substr(root().size())))
        return EACCES;
      return list_folder(path, names);
    };
    const DeviceHolders found = find_device_holders(root(), device_, 1, list);
    EXPECT_EQ(pids(found), c.holders) << c.name;
    EXPECT_EQ(found.unreadable, c.unreadable) << c.name;
  }
}

TEST(JudgeHolders, RefusesAHeldPortUnlessSharedAndWarnsOfWhatItCouldNotSee) {
  DeviceHolders held;
  held.holders = {{812, "pmx-host"}};
  try {
    judge_holders("/dev/ttyUSB0", held, false);
    ADD_FAILURE() << "a held port was not refused";
  } catch (const InputError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("/dev/ttyUSB0 is open in process 812 (pmx-host)"), std::string::npos)
        << message;
    EXPECT_NE(message.find("second adapter"), std::string::npos) << message;
    EXPECT_NE(message.find("tcp://"), std::string::npos) << message;
    EXPECT_NE(message.find("--shared-ok"), std::string::npos) << message;
  }
  std::vector<std::string> warnings = judge_holders("/dev/ttyUSB0", held, true);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("beside process 812 (pmx-host)"), std::string::npos) << warnings[0];

  DeviceHolders unseen;
  unseen.unreadable = 4;
  warnings = judge_holders("/dev/ttyUSB0", unseen, false);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("4 processes (another user's) could not be read"), std::string::npos)
      << warnings[0];
  EXPECT_TRUE(judge_holders("/dev/ttyUSB0", DeviceHolders{}, false).empty());
}

// The real process table: this test's own holders of a terminal it opened.
TEST_F(DeviceHolders_, FindsAHolderInTheRealProcessTable) {
  const int held = ::open(other_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat status {};
  ASSERT_EQ(::stat(other_.slave_path().c_str(), &status), 0);
  // This process also holds the master side: the line's far end.
  EXPECT_TRUE(find_device_holders("/proc", status.st_rdev, 1).holders.empty());
  other_.close_master();
  const DeviceHolders found = find_device_holders("/proc", status.st_rdev, 1);
  ASSERT_EQ(found.holders.size(), 1u);
  EXPECT_EQ(found.holders[0].pid, ::getpid());
  EXPECT_TRUE(find_device_holders("/proc", status.st_rdev, ::getpid()).holders.empty());
  ::close(held);
}

}  // namespace
}  // namespace bench_host
