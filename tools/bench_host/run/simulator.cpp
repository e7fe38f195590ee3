/*
 * Runs the simulator as a child process and relays its output. The constructor forks, then waits
 * on a pipe for the first line, which becomes pty_path_; later output goes to standard error
 * through drain_output(), which the owner has to keep calling. pid_ is positive only while the
 * child is unreaped, and output_ is negative once the pipe is closed, so stop() can run in any
 * state and more than once. A separate function builds the command line for a whole site.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "serial_port.h"
#include "session/device_session.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

// Repeats partial writes until all is out. On an error other than EINTR the rest is dropped, so
// relaying output never fails the caller.
void write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

SimulatorProcess::SimulatorProcess(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   int start_timeout_ms) {
  if (::access(program.c_str(), X_OK) != 0)
    throw InputError(program + ": cannot start the simulator: " + std::strerror(errno));

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw RuntimeFailure(std::string("cannot start the simulator: pipe: ") + std::strerror(errno));

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer into words, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, as the close calls may overwrite errno.
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw RuntimeFailure(std::string("cannot start the simulator: fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    // In the child only async-signal-safe calls until exec. Its own process
    // group keeps a Ctrl-C on the terminal for us: we end the child ourselves.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // checks for that and leaves.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals survive exec. Without resetting both, the child
    // could miss the SIGTERM that stop() sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  pid_ = pid;
  output_ = pipe_fds[0];
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);

  // The first line is the pseudo-terminal's path.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
  std::string first;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The destructor does not run when a constructor throws, so each failure after the fork
      // calls stop() itself.
      stop();
      throw InputError(program + ": the simulator printed no pseudo-terminal path within " +
                       std::to_string(start_timeout_ms) + " ms");
    }
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes round again, and the deadline check at the top then throws.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The output ended before a full line. The child is reaped here to learn its status, and pid_
    // is cleared so that stop() only closes the pipe.
    if (n <= 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      stop();
      throw InputError(program + ": the simulator did not start (" + status_text(status) + ")");
    }
    first.append(buffer, static_cast<std::size_t>(n));
    const auto end = first.find('\n');
    if (end != std::string::npos) {
      // One read may carry more than the first line: "/dev/pts/4\r\nready\n" gives the path
      // "/dev/pts/4\r", trimmed below, and leaves "ready\n" pending to be relayed.
      pty_path_ = first.substr(0, end);
      pending_ = first.substr(end + 1);
      break;
    }
  }
  while (!pty_path_.empty() && (pty_path_.back() == '\r' || pty_path_.back() == ' '))
    pty_path_.pop_back();
  if (pty_path_.empty() || pty_path_[0] != '/') {
    const std::string got = pty_path_;
    stop();
    throw InputError(program + ": the simulator's first line is not a device path: \"" + got +
                     "\"");
  }
  if (!pending_.empty()) {
    write_all(STDERR_FILENO, pending_.data(), pending_.size());
    pending_.clear();
  }
}

SimulatorProcess::~SimulatorProcess() {
  stop();
}

void SimulatorProcess::drain_output() {
  if (output_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) {
      write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed. A pipe that is merely empty gives EAGAIN instead,
    // as it is non-blocking, and stays open for the next call.
    if (n == 0) {
      ::close(output_);
      output_ = -1;
    }
    return;
  }
}

bool SimulatorProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  end_reason_ = done == pid_ ? status_text(status) : "ended";
  // Once the child is reaped, the system may reuse its pid, so it is forgotten here and stop()
  // cannot signal a stranger.
  pid_ = -1;
  return false;
}

bool SimulatorProcess::ended_within(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SimulatorProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 200 checks 10 ms apart give the child about 2 s to end after SIGTERM.
    bool reaped = false;
    // A grace period for a clean end, then no more waiting.
    for (int i = 0; i < 200 && !reaped; ++i) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    end_reason_ = status_text(status);
    pid_ = -1;
  }
  if (output_ >= 0) {
    // Relays the child's last output before closing. At end of output drain_output() has already
    // closed the pipe, hence the second check.
    drain_output();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
}

std::vector<std::string> site_simulator_arguments(const Site& site,
                                                  const std::vector<MeterLine>& lines, bool pace) {
  std::vector<std::string> arguments{"--pty"};
  if (pace) arguments.emplace_back("--pace");
  // One pseudo-terminal has a single speed and framing, so those of the first line stand for all
  // meters.
  if (!lines.empty()) {
    arguments.insert(arguments.end(), {"--baud", std::to_string(lines.front().baud), "--parity",
                                       serial_port::parity_word(lines.front().parity),
                                       "--stop-bits", std::to_string(lines.front().stop_bits)});
  }
  // Meter i pairs with line i. At address 3, the scenario "x" gives "--meter 3:x", an empty one
  // "--meter 3", and a dead meter "--dead 3" whatever its scenario.
  for (std::size_t i = 0; i < site.meters.size() && i < lines.size(); ++i) {
    const SiteMeter& meter = site.meters[i];
    const std::string address = std::to_string(lines[i].slave);
    if (meter.dead) {
      arguments.insert(arguments.end(), {"--dead", address});
    } else {
      arguments.insert(
          arguments.end(),
          {"--meter", meter.simulate.empty() ? address : address + ":" + meter.simulate});
    }
  }
  return arguments;
}

}  // namespace bench_host
