/*
 * Runs a program with its output going to temporary files, not pipes, so the child does not stall
 * on a full pipe and a test can read what has come so far. The constructor starts the child;
 * wait_until() watches it without reaping it, and wait() reaps it, clears pid_ and collects both
 * outputs. The destructor kills a child that was not waited for. The run_ helpers start and wait
 * in one call, and the remaining functions take the collected text apart for the tests.
 */
#include "host_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace bench_host_test {

namespace {

// The name is removed at once, but the file lives until its last descriptor is closed, so nothing
// is left behind even if a test crashes. The caller owns the descriptor. An empty TMPDIR counts as
// unset.
int unlinked_temp_file() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pmx-host-output.XXXXXX";
  // mkstemp writes the final name over the X characters, so it needs a buffer it can change.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // The child's descriptors share their file position with this one. pread leaves that position
    // alone; a plain read or a seek here would move the place where the child writes next.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& program, const std::string& input) {
  out_fd_ = unlinked_temp_file();
  err_fd_ = unlinked_temp_file();
  int in_fd = -1;
  if (!input.empty()) {
    in_fd = unlinked_temp_file();
    // pwrite leaves the file position at 0, so the child reads its input from the first byte.
    if (::pwrite(in_fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("cannot write the input file");
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // For a program name without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole name
  // is kept.
  command_ = program.substr(program.rfind('/') + 1);
  for (const std::string& arg : args) command_ += " " + arg;
  std::vector<char*> argv;
  // The pointers refer to the strings in `words`, which must not grow or change from here until
  // execv has used them.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null_in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out_fd_, STDOUT_FILENO);
    ::dup2(err_fd_, STDERR_FILENO);
    // The child leaves by _exit, which skips the exit handlers and the buffered output copied from
    // the test process. Status 126 means the folder could not be entered and 127 that the program
    // could not be started. As chdir comes first, a relative program path is looked up from `cwd`.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The child holds its own copy of this descriptor.
  if (in_fd >= 0) ::close(in_fd);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

void HostProcess::signal(int sig) {
  // The check matters: wait() sets pid_ to -1, and kill with -1 would signal every process this
  // user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string HostProcess::out() const {
  return contents(out_fd_);
}

std::string HostProcess::err() const {
  return contents(err_fd_);
}

std::chrono::seconds scaled_limit(std::chrono::seconds limit) {
  const char* text = std::getenv("PMX_TEST_LIMIT_SCALE");
  const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  // Unset, non-numeric and out-of-range values leave the limit as it is: with a limit of 10 s, a
  // scale of 3 gives 30 s and a scale of 50 still gives 10 s.
  return scale > 1 && scale <= 20 ? limit * scale : limit;
}

ProgramResult HostProcess::wait(std::chrono::seconds limit) {
  limit = scaled_limit(limit);
  ProgramResult result;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // The child is asked for before the clock is, so a program that has ended by then is collected
    // normally even past the limit.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > give_up) {
      // This records the failure without leaving the function, so the caller still gets a result,
      // with the output so far.
      ADD_FAILURE() << "waited " << limit.count() << " s for `" << command_
                    << "` to end; still running, killed. Its last line on standard error: "
                    << last_line(err());
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Once reaped, the number may be given to another process, so neither signal() nor the
  // destructor may use it again.
  pid_ = -1;
  // An exit code is 0 or more and a signal is negative: a program ended by SIGKILL gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = out();
  result.err = err();
  return result;
}

bool HostProcess::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  limit = scaled_limit(limit);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the program's state, so one that already holds gives true even
  // after the program has ended.
  while (!done()) {
    // Ended? Asked without reaping it, so that wait() still gets its status.
    siginfo_t ended{};
    // waitid also returns 0 while the child is still running; si_pid then stays 0, which is why
    // `ended` starts zeroed and is tested as well.
    if (pid_ < 0 ||
        ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0)
      return false;
    // This gives false without recording a failure; the caller has to check the result.
    if (failed_rounds_at_end(err()) >= kFailedRoundsToGiveUp) return false;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "waited " << limit.count() << " s while `" << command_
                    << "` ran for what the test waits for; it never came. Its last line on "
                       "standard error: "
                    << last_line(err());
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int failed_rounds_at_end(const std::string& err) {
  int failed = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // A line counts only if it holds " round " with a ": " after it; other lines neither add to
    // the run of failures nor end it.
    const auto at = line.find(" round ");
    const auto colon = at == std::string::npos ? at : line.find(": ", at);
    if (colon == std::string::npos) continue;
    // 9 is the length of "no record". Any other outcome sets the count back to 0, so two failures,
    // a record and one more failure give 1.
    failed = line.compare(colon + 2, 9, "no record") == 0 ? failed + 1 : 0;
  }
  return failed;
}

ProgramResult run_host(const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::seconds limit) {
  HostProcess host(args, cwd);
  return host.wait(limit);
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, std::chrono::seconds limit) {
  HostProcess process(args, cwd, program);
  return process.wait(limit);
}

ProgramResult run_host_with_input(const std::vector<std::string>& args, const std::string& cwd,
                                  const std::string& input) {
  HostProcess host(args, cwd, kHost, input);
  return host.wait();
}

std::vector<Json::Value> json_lines(const std::string& text) {
  std::vector<Json::Value> values;
  std::istringstream lines(text);
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    Json::Value value;
    std::string error;
    // Strict mode also takes an array as the whole document, so the test for an object is still
    // needed. An empty line fails to parse and is reported too.
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &error) ||
        !value.isObject()) {
      ADD_FAILURE() << "line " << number << " is not a JSON object: " << line << "\n" << error;
      continue;
    }
    values.push_back(value);
  }
  return values;
}

std::vector<Json::Value> events_named(const std::vector<Json::Value>& events,
                                      const std::string& name) {
  std::vector<Json::Value> found;
  // An event without the key reads as null, whose text is empty, so it is passed over.
  for (const Json::Value& e : events)
    if (e["event"].asString() == name) found.push_back(e);
  return found;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Digits are taken in pairs and an odd one at the end is dropped: "0bff1" gives 0B FF.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

uint32_t u32_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  // The low byte comes first: 0B 00 00 00 is 11. at() throws when fewer than four bytes remain,
  // and each byte is widened before its shift so that the top one cannot run into a sign bit.
  return static_cast<uint32_t>(bytes.at(offset)) |
         static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
         static_cast<uint32_t>(bytes.at(offset + 2)) << 16 |
         static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

// Blank lines at the end are skipped; a text with nothing but blank lines gives an empty string.
std::string last_line(const std::string& text) {
  std::istringstream lines(text);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  return last;
}

}  // namespace bench_host_test
