// More pseudo-terminals on the line the simulator serves, as more devices on
// one RS-485 pair: every byte any party writes reaches all the others (never
// the writer itself), so a listener on a tap hears the master and the meters,
// and a party on a tap may write too, as a second master would.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "line.h"

namespace meter_sim {

class LineTaps {
 public:
  // Joins `served` (the pseudo-terminal the meters answer on) to `parties`
  // new pseudo-terminals: the first for the master, the rest for taps. Fails
  // with std::system_error when the system refuses a pseudo-terminal or a
  // thread.
  LineTaps(Line& served, int parties);
  ~LineTaps();
  LineTaps(const LineTaps&) = delete;
  LineTaps& operator=(const LineTaps&) = delete;

  // The paths clients open, in the order of the parties.
  std::vector<std::string> paths() const;

 private:
  void relay();

  std::vector<int> fds_;  // the served line's held slave side, then each party's master side
  std::vector<Line> parties_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

}  // namespace meter_sim
