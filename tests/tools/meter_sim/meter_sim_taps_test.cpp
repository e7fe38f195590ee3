// --taps: more pseudo-terminals on the served line. Every byte any party
// writes reaches all the others and never comes back to the writer, so a
// party on a tap hears the master and the meter, and may be a master itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rtu_frames.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// pmx-meter-sim with `args`, and the paths it printed: the master's, then the taps'.
class TappedSimulator {
 public:
  TappedSimulator(const std::vector<std::string>& args, std::size_t paths) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words{PMX_METER_SIM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PMX_METER_SIM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char c;
    while (paths_.size() < paths && ::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        text += c;
        continue;
      }
      paths_.push_back(text);
      text.clear();
    }
    ::close(out[0]);
  }
  ~TappedSimulator() {
    for (int fd : fds_) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TappedSimulator(const TappedSimulator&) = delete;
  TappedSimulator& operator=(const TappedSimulator&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }

  // Each path opened raw, as a serial client opens it.
  std::vector<int> open_all() {
    for (const std::string& path : paths_) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      termios raw{};
      tcgetattr(fd, &raw);
      cfmakeraw(&raw);
      tcsetattr(fd, TCSANOW, &raw);
      fds_.push_back(fd);
    }
    return fds_;
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

// Reads from `fd` until `count` bytes came or the line stays quiet for 500 ms
// (a limit against hanging, not a timing check). An echo of the party's own
// request would come first and spoil the reply at the end.
Bytes read_up_to(int fd, std::size_t count) {
  Bytes bytes;
  while (bytes.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    uint8_t buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

TEST(MeterSimTaps, EveryPartyHearsEveryOtherAndNeverItself) {
  TappedSimulator simulator({"--pty", "--meter", "1", "--taps", "2"}, 3);
  ASSERT_EQ(simulator.paths().size(), 3u);
  const std::vector<int> fds = simulator.open_all();
  const Bytes request = rtu::read_request(1, 4096, 2);
  constexpr std::size_t kReplyLength = 9;  // two registers

  // Whoever asks, the meter answers; the others hear the request and the
  // reply, the asker only the reply.
  for (std::size_t asker = 0; asker < fds.size(); ++asker) {
    ASSERT_EQ(::write(fds[asker], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    for (std::size_t party = 0; party < fds.size(); ++party) {
      const std::size_t expected = (party == asker ? 0 : request.size()) + kReplyLength;
      const Bytes heard = read_up_to(fds[party], expected);
      ASSERT_EQ(heard.size(), expected) << "asker " << asker << ", party " << party;
      if (party != asker) {
        EXPECT_EQ(Bytes(heard.begin(), heard.begin() + 8), request);
      }
      const Bytes reply(heard.end() - 9, heard.end());
      EXPECT_EQ(reply, rtu::with_crc(Bytes(reply.begin(), reply.begin() + 7)))
          << "party " << party << " got the meter's whole reply";
      EXPECT_EQ(reply[0], 1) << "from slave 1";
    }
  }
}

}  // namespace
