// pmx-host read and write as programs: against the simulator at a
// non-default address and speed, against a libmodbus slave on a
// pseudo-terminal, and refusing bad input before anything goes on the line.
// And the same line options on run, over the settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/libmodbus_slave.h"
#include "host/pty_pair.h"
#include "support/host_program.h"
#include "support/rtu_frames.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

const std::string kSimulator = PMX_METER_SIM;

// The simulator on a pseudo-terminal as slave 5 at 19200 baud.
class PtySimulator {
 public:
  explicit PtySimulator(const std::string& dir)
      : process_({"--pty", "--slave", "5", "--baud", "19200"}, dir, kSimulator) {
    for (int i = 0; i < 200 && path_.empty(); ++i) {
      const std::string out = process_.out();
      if (out.find('\n') != std::string::npos) path_ = out.substr(0, out.find('\n'));
      if (path_.empty()) std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(path_.empty()) << process_.err();
  }
  ~PtySimulator() {
    process_.signal(SIGTERM);
    process_.wait();
  }
  const std::string& path() const { return path_; }

 private:
  HostProcess process_;
  std::string path_;
};

// "01 03 00 07": bytes as the trace shows them.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", value);
    text += byte;
  }
  return text;
}

std::vector<std::string> line_to(const std::string& port) {
  return {"--port", port, "--slave", "5", "--baud", "19200"};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Step {
  const char* name;
  std::vector<std::string> args;  // after the command and the line options
  int status;
  std::string out;  // the whole standard output
  std::string err;  // a part of standard error; empty: none expected
};

void play(const std::vector<Step>& steps, const std::vector<std::string>& line,
          const std::string& dir) {
  for (const Step& step : steps) {
    std::vector<std::string> args{step.args.front()};
    args = joined(joined(args, line), {step.args.begin() + 1, step.args.end()});
    const ProgramResult result = run_host(args, dir);
    EXPECT_EQ(result.status, step.status) << step.name << ": " << result.err;
    EXPECT_EQ(result.out, step.out) << step.name;
    if (step.err.empty()) {
      EXPECT_EQ(result.err, "") << step.name;
    } else {
      EXPECT_NE(result.err.find(step.err), std::string::npos) << step.name << ": " << result.err;
    }
  }
}

// In order: each write is read back by the steps after it.
TEST(ProgramRegisters, ReadsAndWritesTheSimulator) {
  ScratchDir dir;
  PtySimulator sim(dir.path());
  ASSERT_FALSE(sim.path().empty());
  const std::vector<Step> steps = {
      {"phase voltages as u32",
       {"read", "--register", "366", "--count", "6", "--type", "u32"},
       0,
       "366  u32  2300000\n368  u32  2300000\n370  u32  2300000\n",
       ""},
      {"input registers with hex",
       {"read", "--input", "--register", "372", "--type", "u32", "--hex"},
       0,
       "372  u32  50000  0x0000C350\n",
       ""},
      {"counted from 1",
       {"read", "--one-based", "--register", "367", "--count", "2"},
       0,
       "367  u16  35\n368  u16  6240\n",
       ""},
      {"a register the meter lacks",
       {"read", "--register", "4144", "--count", "4"},
       1,
       "",
       "exception 2 (illegal data address) from slave 5 for the read of 4 registers at 4144"},
      {"one register",
       {"write", "--register", "4300", "--value", "7", "--yes"},
       0,
       "wrote 7 (u16) to register 4300 on slave 5 at PORT (function 6)\n",
       ""},
      {"a float, low word first",
       {"write", "--register", "4302", "--value", "254.2", "--type", "f32", "--word-order",
        "low-first", "--yes"},
       0,
       "wrote 254.2 (f32) to registers from 4302 on slave 5 at PORT (function 16)\n",
       ""},
      {"negative values by function 16",
       {"write", "--register", "4305", "--value", "-2", "--value", "-3", "--type", "i16", "--yes"},
       0,
       "wrote -2 -3 (i16) to registers from 4305 on slave 5 at PORT (function 16)\n",
       ""},
      {"without a terminal and without --yes",
       {"write", "--register", "4300", "--value", "9"},
       2,
       "",
       "give --yes"},
      {"read back", {"read", "--register", "4300", "--count", "1"}, 0, "4300  u16  7\n", ""},
      {"read back the float",
       {"read", "--register", "4302", "--type", "f32", "--word-order", "low-first"},
       0,
       "4302  f32  254.2\n",
       ""},
      {"read back the negative values",
       {"read", "--register", "4305", "--count", "2", "--type", "i16"},
       0,
       "4305  i16  -2\n4306  i16  -3\n",
       ""},
      {"a write outside the writable area",
       {"write", "--register", "7", "--value", "1", "--yes"},
       1,
       "",
       "exception 2 (illegal data address) from slave 5 for the write of 1 register at 7"},
  };
  std::vector<Step> with_port = steps;
  for (Step& step : with_port) {
    const std::size_t at = step.out.find("PORT");
    if (at != std::string::npos) step.out.replace(at, 4, sim.path());
  }
  play(with_port, line_to(sim.path()), dir.path());
}

TEST(ProgramRegisters, TracesEveryFrameOfAFaultyExchange) {
  ScratchDir dir;
  PtySimulator sim(dir.path());
  ASSERT_FALSE(sim.path().empty());
  const std::string trace = dir.path() + "/trace.txt";
  const ProgramResult wrong_slave =
      run_host({"read", "--port", sim.path(), "--baud", "19200", "--slave", "6", "--timeout-ms",
                "100", "--register", "7", "--trace", trace},
               dir.path());
  EXPECT_EQ(wrong_slave.status, 1);
  EXPECT_NE(
      wrong_slave.err.find("no reply from slave 6 within 100 ms for the read of 1 register at 7"),
      std::string::npos)
      << wrong_slave.err;
  std::ifstream file(trace);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(
      text.str().find("sent  slave 6  fn 0x03  " + hex(rtu::read_request(6, 7, 1)) + "  request\n"),
      std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("----  timeout\n"), std::string::npos) << text.str();

  // Without a file the trace goes to standard error, the exception with it.
  const ProgramResult refused = run_host(
      joined({"read"},
             joined(line_to(sim.path()), {"--register", "4144", "--count", "4", "--trace"})),
      dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("recv  slave 5  fn 0x83  05 83 02"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("  exception\n"), std::string::npos) << refused.err;
}

// The slave side of a pseudo-terminal, raw and held open for the test: a
// cooked pty would echo the slave's replies back, and the master side reads
// as hung up whenever nothing holds the slave side.
class HeldRawEnd {
 public:
  explicit HeldRawEnd(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios tio{};
    if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0) return;
    ::cfmakeraw(&tio);
    raw_ = ::tcsetattr(fd_, TCSANOW, &tio) == 0;
  }
  ~HeldRawEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldRawEnd(const HeldRawEnd&) = delete;
  HeldRawEnd& operator=(const HeldRawEnd&) = delete;
  bool ok() const { return raw_; }

 private:
  int fd_ = -1;
  bool raw_ = false;
};

TEST(ProgramLineOptions, RunPollsWithTheLineOptionsOverTheSettings) {
  ScratchDir dir;
  PtySimulator sim(dir.path());
  ASSERT_FALSE(sim.path().empty());
  const std::vector<std::string> run{"run",
                                     "--settings",
                                     kExamples + "/settings/mode1.json",
                                     "--port",
                                     sim.path(),
                                     "--rounds",
                                     "1",
                                     "--interval",
                                     "0",
                                     "--plugin-output",
                                     "none"};
  const ProgramResult as_set = run_host(joined(run, {"--timeout-ms", "100"}), dir.path());
  EXPECT_EQ(as_set.status, 4) << "the settings' slave 1 at 9600 baud finds nothing: " << as_set.err;
  EXPECT_NE(as_set.err.find("at 9600 baud, parity none, 1 stop bit(s), slave 1\n"),
            std::string::npos)
      << as_set.err;

  const ProgramResult over = run_host(joined(run, {"--slave", "5", "--baud", "19200"}), dir.path());
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_NE(over.err.find("at 19200 baud, parity none, 1 stop bit(s), slave 5\n"),
            std::string::npos)
      << over.err;
}

// The simulator at slave 7 on a 19200 baud line: the scan reopens the port at
// each speed, hears nothing at 9600, finds the meter at 19200, and run polls
// it with the settings written, unchanged. Each try waits a second, so that a
// loaded machine cannot miss the reply; the order of the speeds and the
// scan's own time-outs are the plan's, tested on their own.
TEST(ProgramScan, FindsTheMeterAndWritesSettingsThatRunUses) {
  ScratchDir dir;
  HostProcess sim({"--pty", "--slave", "7", "--line", "19200,8E1"}, dir.path(), kSimulator);
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    const std::string out = sim.out();
    if (out.find('\n') != std::string::npos) path = out.substr(0, out.find('\n'));
    if (path.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(path.empty()) << sim.err();

  const ProgramResult scan =
      run_host({"scan", "--port", path, "--bauds", "9600,19200", "--parities", "even",
                "--addresses", "7", "--timeout-ms", "1000", "--write-settings", dir.path()},
               dir.path(), 120s);  // a scan waits out 1000 ms time-outs at each setting it tries
  EXPECT_EQ(scan.status, 0) << scan.err;
  const std::string settings = dir.path() + "/pmx4410tq-slave7.json";
  EXPECT_EQ(scan.out,
            "line         slave  answer       model\n"
            "19200 8E1    7      registers    pmx4410tq\n"
            "settings written to " +
                settings + "\n");
  EXPECT_NE(scan.err.find("scanning 9600 8E1\npmx-host: scanning 19200 8E1\n"), std::string::npos)
      << scan.err;

  const ProgramResult run = run_host({"run", "--settings", settings, "--port", path, "--rounds",
                                      "2", "--interval", "0", "--plugin-output", "none"},
                                     dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("at 19200 baud, parity even, 1 stop bit(s), slave 7\n"), std::string::npos)
      << run.err;

  // At the speed it was not told, the simulator stays silent.
  const ProgramResult wrong_speed =
      run_host({"read", "--port", path, "--slave", "7", "--timeout-ms", "100", "--register", "7"},
               dir.path());
  EXPECT_EQ(wrong_speed.status, 1) << wrong_speed.err;
  sim.signal(SIGTERM);
  sim.wait();
}

// Three meters at addresses other than 1 on one line: the scan writes a site
// file that check --site takes as it is, and refuses to replace one.
TEST(ProgramScan, WritesASiteFileForSeveralMeters) {
  ScratchDir dir;
  HostProcess sim({"--pty", "--meter", "4", "--meter", "9", "--meter", "12"}, dir.path(),
                  kSimulator);
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    const std::string out = sim.out();
    if (out.find('\n') != std::string::npos) path = out.substr(0, out.find('\n'));
    if (path.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(path.empty()) << sim.err();
  // Each try waits a second: a loaded machine may be slow to answer, and the
  // scan's own time-out is as short as the line allows. An empty address
  // costs that second and the quiet period after it, so the scan that writes
  // tries the meters' addresses alone (the last one after the quick pass),
  // at one framing.
  const auto scan_into = [&](const std::string& folder, const std::string& addresses) {
    return run_host({"scan", "--port", path, "--bauds", "9600", "--parities", "even", "--addresses",
                     addresses, "--all", "--timeout-ms", "1000", "--write-settings", folder},
                    dir.path(), 120s);  // 1000 ms time-outs at each silent address
  };

  // A file the scan would write refuses it before the first try, whether or
  // not the scan would have found that meter.
  for (const std::string folder : {"site-taken", "meter-11-taken"}) {
    const std::string taken =
        folder + (folder == "site-taken" ? "/site.json" : "/pmx4410tq-slave11.json");
    dir.write(taken, "{}");
    const ProgramResult refused = scan_into(folder, "3-4,9,11-12");
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.err,
              "pmx-host: " + taken + ": already exists; the scan does not replace it\n");
    EXPECT_FALSE(file_exists(dir.file(folder + "/pmx4410tq-slave4.json")));
  }

  // A folder that is not there yet is made.
  const ProgramResult scan = scan_into("site", "4,9,12");
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "line         slave  answer       model\n"
            "9600 8E1     4      registers    pmx4410tq\n"
            "9600 8E1     9      registers    pmx4410tq\n"
            "9600 8E1     12     registers    pmx4410tq\n"
            "settings written to site/pmx4410tq-slave4.json\n"
            "settings written to site/pmx4410tq-slave9.json\n"
            "settings written to site/pmx4410tq-slave12.json\n"
            "site written to site/site.json\n");
  const std::string site = read_file(dir.file("site/site.json"));
  for (const char* meter :
       {R"("data_id" : 4,)", R"("name" : "slave-9",)", R"("settings" : "pmx4410tq-slave12.json")"})
    EXPECT_NE(site.find(meter), std::string::npos) << meter << " in\n" << site;

  const ProgramResult check = run_host({"check", "--site", "site/site.json"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.err << check.out;
  EXPECT_NE(check.out.find("slave-12"), std::string::npos) << check.out;
  sim.signal(SIGTERM);
  sim.wait();
}

// The simulator on a pseudo-terminal; its path.
std::string started_on_pty(HostProcess& sim) {
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    const std::string out = sim.out();
    if (out.find('\n') != std::string::npos) path = out.substr(0, out.find('\n'));
    if (path.empty()) std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(path.empty()) << sim.err();
  return path;
}

// Slave 2 refuses the identification read: a device, but not this meter. A
// scan without --all goes on past it, shows each as it answers, lists both,
// and stops at the meter at 5 before the ones at 6 and 7. The lists come in
// each form: commas, spaces, ranges, several arguments; no address is empty,
// as each would cost a time-out and the quiet period after it.
TEST(ProgramScan, GoesPastADeviceThatIsNotTheMeterAndStopsAtTheMeter) {
  ScratchDir dir;
  dir.write("refuses.json",
            R"({"rounds": [{"fault": {"kind": "exception", "block": 7, "code": 2}}]})");
  HostProcess sim(
      {"--pty", "--meter", "2:refuses.json", "--meter", "5", "--meter", "6", "--meter", "7"},
      dir.path(), kSimulator);
  const std::string path = started_on_pty(sim);
  ASSERT_FALSE(path.empty());

  const ProgramResult scan =
      run_host({"scan", "--port", path, "--bauds", "9600,19200", "--parities", "none", "even",
                "--addresses", "2, 5-6", "7", "--timeout-ms", "1000"},
               dir.path(), 120s);  // 1000 ms time-outs at four settings and four addresses
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "line         slave  answer       model\n"
            "9600 8N1     2      exception 2  -\n"
            "9600 8N1     5      registers    pmx4410tq\n");
  EXPECT_NE(scan.err.find("pmx-host: found slave 2 at 9600 8N1: exception 2, not this meter\n"
                          "pmx-host: found slave 5 at 9600 8N1: registers, pmx4410tq\n"),
            std::string::npos)
      << scan.err;
  sim.signal(SIGTERM);
  sim.wait();
}

// The line fails after a meter was found: the table and the settings file
// still hold it, and the failure is the last line.
TEST(ProgramScan, KeepsWhatItFoundWhenTheLineFailsLater) {
  ScratchDir dir;
  // The simulator goes away half a second after the last request it saw.
  HostProcess sim({"--pty", "--meter", "2", "--exit-when-idle", "0.5"}, dir.path(), kSimulator);
  const std::string path = started_on_pty(sim);
  ASSERT_FALSE(path.empty());

  const ProgramResult scan =
      run_host({"scan", "--port", path, "--bauds", "9600", "--parities", "none", "--addresses",
                "2-4", "--all", "--timeout-ms", "3000", "--write-settings", "found"},
               dir.path(), 120s);  // a 3000 ms time-out for each silent address
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_EQ(scan.out,
            "line         slave  answer       model\n"
            "9600 8N1     2      registers    pmx4410tq\n"
            "settings written to found/pmx4410tq-slave2.json\n");
  EXPECT_NE(scan.err.find("pmx-host: scan cut short; found so far:\n"), std::string::npos)
      << scan.err;
  EXPECT_NE(last_line(scan.err).find("the line failed"), std::string::npos) << scan.err;
  EXPECT_TRUE(file_exists(dir.file("found/pmx4410tq-slave2.json")));
  sim.wait();
}

// read takes a list of slaves and reads each in turn, naming it on each line;
// one that does not answer fails the read but not the others.
TEST(ProgramRegisters, ReadsEachSlaveOfAList) {
  ScratchDir dir;
  HostProcess sim({"--pty", "--meter", "2", "--meter", "4"}, dir.path(), kSimulator);
  const std::string path = started_on_pty(sim);
  ASSERT_FALSE(path.empty());

  const ProgramResult both = run_host(
      {"read", "--port", path, "--slave", "2,4", "--register", "366", "--type", "u32"}, dir.path());
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "slave 2  366  u32  2300000\nslave 4  366  u32  2300000\n");

  const ProgramResult one_silent =
      run_host({"read", "--port", path, "--slave", "2-3", "4", "--register", "366", "--type", "u32",
                "--timeout-ms", "500"},
               dir.path());
  EXPECT_EQ(one_silent.status, 1) << one_silent.err;
  EXPECT_EQ(one_silent.out, "slave 2  366  u32  2300000\nslave 4  366  u32  2300000\n");
  EXPECT_NE(one_silent.err.find("no reply from slave 3"), std::string::npos) << one_silent.err;
  sim.signal(SIGTERM);
  sim.wait();
}

// A poll reads every listed slave each time, stamps each line, and ends after
// --times polls or at SIGINT with a count of replies and faults by kind.
TEST(ProgramRegisters, PollsEveryListedSlaveUntilItsTimesOrAStop) {
  ScratchDir dir;
  HostProcess sim({"--pty", "--meter", "2", "--meter", "4"}, dir.path(), kSimulator);
  const std::string path = started_on_pty(sim);
  ASSERT_FALSE(path.empty());
  const std::regex stamped_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  slave [24]  366  u32  2300000\n)");

  const ProgramResult counted =
      run_host({"read", "--port", path, "--slave", "2-4", "--register", "366", "--type", "u32",
                "--timeout-ms", "100", "--every", "0.05", "--times", "3"},
               dir.path());
  EXPECT_EQ(counted.status, 1) << counted.err;
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(counted.out.begin(), counted.out.end(), stamped_line);
       it != std::sregex_iterator(); ++it)
    ++lines;
  EXPECT_EQ(lines, 6u) << counted.out;
  EXPECT_EQ(std::count(counted.out.begin(), counted.out.end(), '\n'), 6) << counted.out;
  EXPECT_EQ(last_line(counted.err), "pmx-host: 3 polls, 6 replies, 3 faults (timeout 3)");

  HostProcess endless(
      {"read", "--port", path, "--slave", "2", "--register", "366", "--every", "0.05"}, dir.path());
  EXPECT_TRUE(endless.wait_until([&] {
    const std::string out = endless.out();
    return std::count(out.begin(), out.end(), '\n') >= 3;
  }));
  endless.signal(SIGINT);
  const ProgramResult stopped = endless.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const long polls = std::count(stopped.out.begin(), stopped.out.end(), '\n');
  EXPECT_EQ(last_line(stopped.err), "pmx-host: " + std::to_string(polls) + " polls, " +
                                        std::to_string(polls) + " replies, 0 faults");
  sim.signal(SIGTERM);
  sim.wait();
}

// Polls keep the schedule of the first: poll k starts k periods after it,
// however long each poll took. Each poll here takes over 400 ms (slave 3 is
// silent) and the next waits out the quiet period after it; a schedule
// counted from the end of the poll before would drift 400 ms a poll, 1.2 s
// by the fourth: a margin of 600 ms leaves a loaded host room both ways.
TEST(ProgramRegisters, PollsKeepTheScheduleOfTheFirstPoll) {
  ScratchDir dir;
  HostProcess sim({"--pty", "--meter", "2"}, dir.path(), kSimulator);
  const std::string path = started_on_pty(sim);
  ASSERT_FALSE(path.empty());
  const ProgramResult polled =
      run_host({"read", "--port", path, "--slave", "2-3", "--register", "366", "--type", "u32",
                "--timeout-ms", "400", "--every", "1", "--times", "4"},
               dir.path(), 20s);  // four polls of a second each, on a loaded host
  EXPECT_EQ(polled.status, 1) << polled.err;
  const std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d{3})  slave 2  )");
  std::vector<long> starts_ms;
  for (auto it = std::sregex_iterator(polled.out.begin(), polled.out.end(), stamp);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    long at =
        ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
    if (!starts_ms.empty() && at < starts_ms.front()) at += 24 * 3600 * 1000;  // past midnight
    starts_ms.push_back(at);
  }
  ASSERT_EQ(starts_ms.size(), 4u) << polled.out;
  for (std::size_t k = 1; k < starts_ms.size(); ++k) {
    const long since_first = starts_ms[k] - starts_ms.front();
    const long due = static_cast<long>(k) * 1000;
    EXPECT_GE(since_first, due - 100) << "poll " << k + 1;
    EXPECT_LT(since_first, due + 600) << "poll " << k + 1;
  }
  sim.signal(SIGTERM);
  sim.wait();
}

// The registers of the libmodbus slave: holding 1000 + n, input 2000 + n.
std::vector<uint16_t> counting_from(uint16_t first) {
  std::vector<uint16_t> values;
  for (uint16_t i = 0; i < 100; ++i) values.push_back(static_cast<uint16_t>(first + i));
  return values;
}

TEST(ProgramRegisters, ReadsAndWritesALibmodbusSlave) {
  ScratchDir dir;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // The line from a settings file, the time-out from the command line over it.
  const std::string settings = dir.path() + "/settings.json";
  std::ofstream(settings) << R"({"modbusSetting": {"slave_address": 9, "parity": "even"}})";
  const std::vector<std::string> line{"--port", pty.slave_path(), "--settings",
                                      settings, "--timeout-ms",   "2000"};
  const HeldRawEnd held(pty.slave_path());
  ASSERT_TRUE(held.ok());
  LibmodbusSlave slave(pty.master_fd(), 9, 'E', counting_from(1000), counting_from(2000));
  ASSERT_TRUE(slave.running());
  const std::vector<Step> steps = {
      {"holding registers",
       {"read", "--register", "10", "--count", "3"},
       0,
       "10  u16  1010\n11  u16  1011\n12  u16  1012\n",
       ""},
      {"input registers", {"read", "--input", "--register", "99"}, 0, "99  u16  2099\n", ""},
      {"function 6",
       {"write", "--register", "20", "--value", "0xBEEF", "--yes"},
       0,
       "wrote 0xBEEF (u16) to register 20 on slave 9 at PORT (function 6)\n",
       ""},
      {"function 16 for one register",
       {"write", "--register", "21", "--value", "5", "--multiple", "--yes"},
       0,
       "wrote 5 (u16) to register 21 on slave 9 at PORT (function 16)\n",
       ""},
      {"function 16 for a u32",
       {"write", "--register", "22", "--value", "305419896", "--type", "u32", "--yes"},
       0,
       "wrote 305419896 (u32) to registers from 22 on slave 9 at PORT (function 16)\n",
       ""},
      {"read back",
       {"read", "--register", "20", "--count", "4", "--hex"},
       0,
       "20  u16  48879  0xBEEF\n21  u16  5  0x0005\n22  u16  4660  0x1234\n23  u16  22136  "
       "0x5678\n",
       ""},
      {"past its registers",
       {"read", "--register", "99", "--count", "2"},
       1,
       "",
       "exception 2 (illegal data address) from slave 9 for the read of 2 registers at 99"},
  };
  std::vector<Step> with_port = steps;
  for (Step& step : with_port) {
    const std::size_t at = step.out.find("PORT");
    if (at != std::string::npos) step.out.replace(at, 4, pty.slave_path());
  }
  play(with_port, line, dir.path());
}

// Each refusal names the option and its value, exits 2 and leaves the line
// untouched: the test holds the far end and sees no byte.
TEST(ProgramRegisters, BadInputSendsNothing) {
  ScratchDir dir;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string bad_settings = dir.path() + "/bad.json";
  std::ofstream(bad_settings) << R"({"modbusSetting": {"baud_rate": 9601}})";
  std::vector<std::string> many_values{"write", "--register", "0", "--type", "u32", "--yes"};
  for (int i = 1; i <= 62; ++i)
    many_values.insert(many_values.end(), {"--value", std::to_string(i)});
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {"count not a whole number of values",
       {"read", "--register", "0", "--count", "3", "--type", "u32"},
       "--count 3"},
      {"register past the end",
       {"read", "--register", "65535", "--count", "2"},
       "--register 65535"},
      {"register 0 counted from 1", {"read", "--register", "0", "--one-based"}, "--register 0"},
      {"unknown type", {"read", "--register", "0", "--type", "u64"}, "--type"},
      {"slave 0", {"read", "--register", "0", "--slave", "0"}, "--slave"},
      {"odd speed", {"read", "--register", "0", "--baud", "9601"}, "--baud"},
      {"settings with an odd speed",
       {"read", "--register", "0", "--settings", bad_settings},
       "baud_rate"},
      {"value not a number",
       {"write", "--register", "0", "--value", "seven", "--yes"},
       "--value seven"},
      {"value out of range",
       {"write", "--register", "0", "--value", "70000", "--yes"},
       "--value 70000"},
      {"no confirmation", {"write", "--register", "0", "--value", "1"}, "give --yes"},
      {"too many values", many_values, "--value: 124 registers"},
      {"slave list with 0",
       {"read", "--register", "0", "--slave", "1,0"},
       "--slave 1,0: 0 is outside 1 to 247"},
      {"write to a slave list",
       {"write", "--register", "0", "--value", "1", "--yes", "--slave", "1-3"},
       "--slave: write takes one slave address, 1 to 247, not a list: 1-3"},
      {"slave range backwards",
       {"read", "--register", "0", "--slave", "5-3"},
       "--slave 5-3: 5-3: a range must not run backwards"},
      {"poll every 0 s", {"read", "--register", "0", "--every", "0"}, "--every 0: polls are"},
      {"poll count without a period",
       {"read", "--register", "0", "--times", "2"},
       "--times 2: give --every SECONDS as well"},
      {"no polls", {"read", "--register", "0", "--every", "1", "--times", "0"}, "--times 0: "},
      {"scan speed not a speed", {"scan", "--bauds", "9600,9601"}, "--bauds 9600,9601: 9601 is"},
      {"scan parity not a parity",
       {"scan", "--parities", "none", "space"},
       "--parities none space: space is not a parity"},
      {"scan address list with a hole", {"scan", "--addresses", "1,,2"}, "--addresses 1,,2: "},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{r.args.front(), "--port", pty.slave_path()};
    args.insert(args.end(), r.args.begin() + 1, r.args.end());
    const ProgramResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 2) << r.name << ": " << result.err;
    EXPECT_NE(result.err.find(r.err), std::string::npos) << r.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << r.name << ": " << result.err;
    EXPECT_FALSE(pty.master_readable()) << r.name << ": something was sent";
  }
}

}  // namespace
}  // namespace bench_host_test
