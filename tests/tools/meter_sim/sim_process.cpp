/*
 * Runs programs as child processes and talks RTU to the simulator over its terminal. Everything
 * starts through one spawn helper and ends through one reap helper, which kills a child that
 * outstays its deadline, so a hang becomes a test failure. A running simulator is ready only when
 * its constructor returns; stopping it collects its exit status first and then its remaining
 * output. The client keeps bytes it has read but not yet returned, so frames may arrive in pieces
 * or back to back.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/rtu_frames.h"

namespace meter_sim_test {

namespace {

using Clock = std::chrono::steady_clock;

// Has to be called directly after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as waiting forever. A deadline that has
// passed gives 0, which makes poll look once and return.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The read ends of the child's pipes, which the receiver has to close. err_fd is -1 when standard
// error went to a descriptor of the caller.
struct Child {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Starts `program`; standard input is /dev/null, standard output a pipe, and
// standard error a pipe or `err_target`. The child dies with the test.
Child spawn(const std::string& program, const std::vector<std::string>& args, int err_target) {
  int out[2];
  int err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of other programs the test starts; a write end inherited by
  // one of them would hold off the end of file.
  if (pipe2(out, O_CLOEXEC) != 0) throw_errno("pipe2");
  if (err_target < 0 && pipe2(err, O_CLOEXEC) != 0) throw_errno("pipe2");
  // Built before the fork, so the child has only system calls left to make. argv points into these
  // strings, which therefore must not change or go away before execv.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = open("/dev/null", O_RDONLY);
    // dup2 clears the close-on-exec flag on the copy, so descriptors 0, 1 and 2 survive execv
    // while the originals close.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 ||
        dup2(err_target < 0 ? err[1] : err_target, 2) < 0) {
      // _exit skips the exit handlers and stdio buffers copied from the test process. A failed
      // start shows up as status 127.
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent gives up its write ends, otherwise reading the pipes would never reach end of file
  // after the child has ended.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  return Child{pid, out[0], err[0]};
}

// Waits for `pid` until `deadline`, then kills it and fails the test naming
// `what` it waited for. Returns the exit status or minus the signal.
int reap(pid_t pid, Clock::time_point deadline, const std::string& what) {
  int status = 0;
  while (true) {
    // Does not block, so the deadline is checked between tries, 5 ms apart.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw_errno("waitpid");
    if (Clock::now() > deadline) {
      // Records the failure without throwing, so the caller still gets a status and can collect
      // the output.
      ADD_FAILURE() << "waited for " << what << " to end; still running, killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // An exit code is 0 or more and a signal is negative: a child killed by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The length of the frame at the front of `bytes`, once its header tells.
std::optional<size_t> frame_length(const Bytes& bytes) {
  // No value means that more bytes are needed. The exception bit is tested first, because 0x83
  // would otherwise be taken for a write. A reply with two registers has byte count 4 and so is 9
  // bytes long.
  if (bytes.size() < 2) return std::nullopt;
  if ((bytes[1] & 0x80u) != 0) return 5;               // address, function, exception code, CRC
  if (bytes[1] != 0x03 && bytes[1] != 0x04) return 8;  // the echo of a write
  if (bytes.size() < 3) return std::nullopt;
  return 5u + bytes[2];  // address, function, byte count, data, CRC
}

// Reads until end of file or an error, so on a pipe it is meant for a child that has already
// ended.
std::string read_available(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// `limit` times PMX_TEST_LIMIT_SCALE (1 to 20; unset: 1), for builds whose
// programs run several times slower (the sanitizers).
std::chrono::seconds scaled(std::chrono::seconds limit) {
  // Text that is not a number gives 0, and values outside the range leave the limit as it is. With
  // 3, a limit of 10 s becomes 30 s.
  const char* text = std::getenv("PMX_TEST_LIMIT_SCALE");
  const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return scale > 1 && scale <= 20 ? limit * scale : limit;
}

}  // namespace

Finished run_program(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::seconds limit) {
  const Child child = spawn(program, args, -1);
  const auto deadline = Clock::now() + scaled(limit);
  Finished finished;
  // Both pipes are drained together: a child that filled one while the test waited on the other
  // would block.
  pollfd streams[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* texts[2] = {&finished.out, &finished.err};
  int open_streams = 2;
  while (open_streams > 0 && remaining_ms(deadline) > 0) {
    if (poll(streams, 2, remaining_ms(deadline)) < 0 && errno != EINTR) throw_errno("poll");
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(streams[i].fd);
        // poll skips negative descriptors and reports no events for them, so a finished stream
        // drops out while the other goes on.
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Streams are still open here only when the deadline ended the loop; reap then kills the child
  // if it is still running.
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  finished.status = reap(child.pid, deadline, "`" + program + "` with its arguments");
  return finished;
}

Finished run_simulator(const std::vector<std::string>& args) {
  return run_program(PMX_METER_SIM, args);
}

ScenarioFile::ScenarioFile(const std::string& json) {
  // The process id keeps test programs running side by side apart, and the counter does the same
  // for files within one process.
  static std::atomic<int> counter{0};
  path_ = ::testing::TempDir() + "meter_sim_" + std::to_string(getpid()) + "_" +
          std::to_string(counter++) + ".json";
  std::ofstream file(path_, std::ios::binary | std::ios::trunc);
  file << json;
  // Flushes now, so the simulator finds the whole text and a failed write is reported here.
  if (!file.flush()) throw std::runtime_error("cannot write " + path_);
}

ScenarioFile::~ScenarioFile() {
  std::remove(path_.c_str());
}

RunningSimulator::RunningSimulator(const std::vector<std::string>& args) {
  std::string err_template = ::testing::TempDir() + "meter_sim_stderr_XXXXXX";
  err_fd_ = mkostemp(err_template.data(), O_CLOEXEC);
  if (err_fd_ < 0) throw_errno("mkostemp");
  // The file lives on through its open descriptor and vanishes when the last one closes, so
  // nothing is left behind. A file, unlike a pipe, cannot fill up and block the simulator while
  // nobody reads.
  unlink(err_template.c_str());

  std::vector<std::string> all_args{"--pty"};
  all_args.insert(all_args.end(), args.begin(), args.end());
  const Child child = spawn(PMX_METER_SIM, all_args, err_fd_);
  pid_ = child.pid;
  out_fd_ = child.out_fd;

  // The path line; the limit only guards against a hang.
  const auto deadline = Clock::now() + scaled(10s);
  std::string out;
  // The path may arrive in pieces, so reading goes on until the newline. A timeout, an error or an
  // early end of the output all count as no path.
  while (out.find('\n') == std::string::npos) {
    pollfd stream{out_fd_, POLLIN, 0};
    char buffer[256];
    ssize_t got = 0;
    if (poll(&stream, 1, remaining_ms(deadline)) <= 0 ||
        (got = read(out_fd_, buffer, sizeof buffer)) <= 0) {
      const Finished ended = stop();
      // The destructor does not run when a constructor throws, so the descriptor is closed by
      // hand; stop() has already ended the child and closed its output.
      close(err_fd_);
      throw std::runtime_error("pmx-meter-sim printed no path (status " +
                               std::to_string(ended.status) + "): " + ended.err);
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  path_ = out.substr(0, out.find('\n'));
  // Bytes read together with the path line are kept, so that stop() can return them.
  out_after_path_ = out.substr(out.find('\n') + 1);
}

RunningSimulator::RunningSimulator(const std::vector<std::string>& args, OnDevice) {
  std::string err_template = ::testing::TempDir() + "meter_sim_stderr_XXXXXX";
  err_fd_ = mkostemp(err_template.data(), O_CLOEXEC);
  if (err_fd_ < 0) throw_errno("mkostemp");
  unlink(err_template.c_str());
  const Child child = spawn(PMX_METER_SIM, args, err_fd_);
  pid_ = child.pid;
  out_fd_ = child.out_fd;
  // --verbose says what it serves once it reads the line.
  const auto deadline = Clock::now() + scaled(10s);
  while (true) {
    char buffer[512];
    // pread leaves the file offset alone. The child shares that offset, so moving it would make
    // its next message overwrite earlier ones.
    const ssize_t got = pread(err_fd_, buffer, sizeof buffer - 1, 0);
    if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find(" on ") != std::string::npos)
      return;
    // WNOWAIT leaves an ended child waitable, so stop() can still collect its status. With WNOHANG
    // the call also succeeds while the child runs, and then si_pid stays 0.
    siginfo_t ended_info{};
    const bool ended_early =
        waitid(P_PID, static_cast<id_t>(pid_), &ended_info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended_info.si_pid != 0;
    if (Clock::now() > deadline || ended_early) {
      const Finished ended = stop();
      close(err_fd_);
      throw std::runtime_error("pmx-meter-sim did not start (status " +
                               std::to_string(ended.status) + "): " + ended.err);
    }
    usleep(10000);
  }
}

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw_errno("posix_openpt");
  // ptsname returns a pointer to a static buffer, so the name is copied into the string at once.
  path_ = ptsname(master_);
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
}

// The caller has to close the descriptor from here on; with -1 stored, the destructor leaves it
// alone.
int PtyPair::release_master() {
  const int fd = master_;
  master_ = -1;
  return fd;
}

RunningSimulator::~RunningSimulator() {
  if (pid_ > 0) stop();
  if (err_fd_ >= 0) close(err_fd_);
}

Finished RunningSimulator::stop() {
  Finished finished;
  // A second call finds pid_ at -1 and returns an empty result, so a test may stop the simulator
  // before the destructor runs.
  if (pid_ <= 0) return finished;
  kill(pid_, SIGTERM);
  finished.status = reap(pid_, Clock::now() + scaled(10s), "the simulator stopped by SIGTERM");
  pid_ = -1;
  // Read only after the child has ended, so the pipe gives what is left and then end of file.
  finished.out = out_after_path_ + read_available(out_fd_);
  close(out_fd_);
  out_fd_ = -1;
  // The offset shared with the child stands at the end of what it wrote, so reading starts over
  // from the beginning.
  lseek(err_fd_, 0, SEEK_SET);
  finished.err = read_available(err_fd_);
  return finished;
}

RtuClient::RtuClient(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw_errno(path);
  termios raw{};
  if (tcgetattr(fd_, &raw) != 0) throw_errno("tcgetattr");
  // Raw mode stops the terminal layer from echoing bytes, translating line ends or acting on
  // control characters, each of which would damage binary frames.
  cfmakeraw(&raw);
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) throw_errno("tcsetattr");
  tcflush(fd_, TCIOFLUSH);
}

RtuClient::~RtuClient() {
  if (fd_ >= 0) close(fd_);
}

void RtuClient::send(const Bytes& frame) {
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t written = write(fd_, frame.data() + done, frame.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EINTR) {
      // The descriptor does not block, so a full line is waited on for up to a second before the
      // next try.
      pollfd room{fd_, POLLOUT, 0};
      poll(&room, 1, 1000);
    } else {
      throw_errno("write");
    }
  }
}

std::optional<Bytes> RtuClient::receive(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Looks at the kept bytes before polling, because an earlier read may have brought in this
    // frame as well. Only the frame's own bytes are removed; the rest waits for the next call.
    if (const std::optional<size_t> length = frame_length(pending_);
        length && pending_.size() >= *length) {
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(*length);
      Bytes frame(pending_.begin(), end);
      pending_.erase(pending_.begin(), end);
      return frame;
    }
    pollfd stream{fd_, POLLIN, 0};
    const int ready = poll(&stream, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) throw_errno("poll");
    if (ready == 0) return std::nullopt;
    uint8_t buffer[300];
    // After an interrupted poll there may be nothing to read. The descriptor opened by path does
    // not block, so read fails and the loop tries again with the time left.
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) pending_.insert(pending_.end(), buffer, buffer + got);
  }
}

Bytes RtuClient::transact(const Bytes& request) {
  send(request);
  std::optional<Bytes> reply = receive();
  if (!reply) throw std::runtime_error("no reply from pmx-meter-sim");
  return *reply;
}

bool RtuClient::silent_for(std::chrono::milliseconds wait) {
  // Bytes already taken from the line but not yet returned count as arrived. The poll reads
  // nothing, so a late reply is still there for receive.
  if (!pending_.empty()) return false;
  pollfd stream{fd_, POLLIN, 0};
  return poll(&stream, 1, static_cast<int>(wait.count())) == 0;
}

std::vector<uint16_t> registers_of(const Bytes& reply) {
  // The size test comes first, because the function code and byte count are read from the frame.
  // The CRC is checked by building it again over all but the last two bytes and comparing whole
  // frames.
  if (reply.size() < 5 || (reply[1] != 0x03 && reply[1] != 0x04) || reply.size() != 5u + reply[2] ||
      reply[2] % 2 != 0 || rtu::with_crc(Bytes(reply.begin(), reply.end() - 2)) != reply) {
    throw std::runtime_error("not a valid function-3 or function-4 reply");
  }
  std::vector<uint16_t> registers;
  // Data starts after address, function and byte count, and stops before the CRC: in a 9-byte
  // reply the pairs begin at 3 and 5.
  for (size_t i = 3; i + 1 < reply.size() - 2; i += 2) {
    registers.push_back(static_cast<uint16_t>(reply[i] << 8 | reply[i + 1]));
  }
  return registers;
}

// For 0x0023 and 0x1860 this gives 0x00231860, or 2300000. at() throws when the second register is
// missing, so a short reply fails the test.
uint32_t pair_at(const std::vector<uint16_t>& registers, size_t index) {
  return uint32_t{registers.at(index)} << 16 | registers.at(index + 1);
}

}  // namespace meter_sim_test
