// pmx-host listen as a program: it hears a run of three meters through a tap
// of the simulator's line and tells the same transactions and round values,
// a capture of it replays to the same output, it never writes to the line,
// it never shares a port with another program unless told to and then leaves
// the port's settings alone, it puts a port of its own back as it was, and
// bad input is one line with exit status 2.
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/pty_pair.h"
#include "support/host_program.h"
#include "support/rtu_frames.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

const std::string kSimulator = PMX_METER_SIM;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// "slave 3 reg 4144 exception 2" for each transaction line of the listener.
std::vector<std::string> heard_transactions(const std::string& out) {
  static const std::regex line(
      R"(slave (\d+)  fn 0x03  reg (\d+) count \d+  (ok|no reply|exception \d+))");
  std::vector<std::string> heard;
  std::smatch match;
  for (const std::string& text : lines_of(out))
    if (std::regex_search(text, match, line))
      heard.push_back("slave " + match[1].str() + " reg " + match[2].str() + " " + match[3].str());
  return heard;
}

// The same from the run's trace: each request sent, with the verdict on the
// frame received after it, or no reply.
std::vector<std::string> traced_transactions(const std::string& trace) {
  static const std::regex sent(R"(sent  slave (\d+)  fn 0x03  \S\S \S\S (\S\S) (\S\S))");
  static const std::regex exception(R"(recv  slave \d+  fn 0x83  \S\S \S\S (\S\S))");
  std::vector<std::string> heard;
  bool answered = true;
  std::smatch match;
  for (const std::string& text : lines_of(trace)) {
    if (std::regex_search(text, match, sent)) {
      if (!answered) heard.back() += " no reply";
      const int first = std::stoi(match[2].str() + match[3].str(), nullptr, 16);
      heard.push_back("slave " + match[1].str() + " reg " + std::to_string(first));
      answered = false;
    } else if (!answered && text.find("  recv  ") != std::string::npos) {
      heard.back() += std::regex_search(text, match, exception)
                          ? " exception " + std::to_string(std::stoi(match[1].str(), nullptr, 16))
                          : " ok";
      answered = true;
    }
  }
  if (!answered) heard.back() += " no reply";
  return heard;
}

// "m1 round 1: Ua 230.0 V ..." without the time stamp before it, for rounds
// with a record.
std::vector<std::string> round_values(const std::string& text) {
  static const std::regex round(R"((m\d round \d+: Ua .*))");
  std::vector<std::string> rounds;
  std::smatch match;
  for (const std::string& line : lines_of(text))
    if (std::regex_search(line, match, round)) rounds.push_back(match[1].str());
  return rounds;
}

struct Record {
  long long at_us;
  std::string bytes;
};

std::string little_endian(unsigned long long value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) text.push_back(static_cast<char>(value >> (8 * i)));
  return text;
}

// The records of a capture (the header line skipped), read without checks.
std::vector<Record> capture_records(const std::string& capture) {
  std::vector<Record> records;
  std::size_t at = capture.find('\n') + 1;
  while (at + 11 <= capture.size()) {
    unsigned long long time = 0;
    for (int i = 7; i >= 0; --i) time = time << 8 | static_cast<uint8_t>(capture[at + 1 + i]);
    const std::size_t count = static_cast<uint8_t>(capture[at + 9]) |
                              static_cast<std::size_t>(static_cast<uint8_t>(capture[at + 10])) << 8;
    records.push_back({static_cast<long long>(time), capture.substr(at + 11, count)});
    at += 11 + count + 2;
  }
  return records;
}

std::string capture_of(const std::vector<Record>& records,
                       const std::string& header = "pmx-capture 1 9600 none 1") {
  std::string capture = header + "\n";
  for (const Record& record : records) {
    std::string body = "R" + little_endian(static_cast<unsigned long long>(record.at_us), 8) +
                       little_endian(record.bytes.size(), 2) + record.bytes;
    const uint16_t crc = rtu::crc16_bitwise(std::vector<uint8_t>(body.begin(), body.end()));
    capture += body + little_endian(crc, 2);
  }
  return capture;
}

// A port's settings as a program sees them, for comparing before and after.
struct PortSettings {
  tcflag_t iflag, oflag, cflag, lflag;
  cc_t vmin, vtime;
  speed_t ispeed, ospeed;
  bool operator==(const PortSettings& o) const {
    return iflag == o.iflag && oflag == o.oflag && cflag == o.cflag && lflag == o.lflag &&
           vmin == o.vmin && vtime == o.vtime && ispeed == o.ispeed && ospeed == o.ospeed;
  }
};

PortSettings settings_of(int fd) {
  termios tio{};
  EXPECT_EQ(tcgetattr(fd, &tio), 0);
  return {tio.c_iflag,    tio.c_oflag,     tio.c_cflag,       tio.c_lflag,
          tio.c_cc[VMIN], tio.c_cc[VTIME], cfgetispeed(&tio), cfgetospeed(&tio)};
}

// Sets the port as a master that relies on VTIME would: raw, 19200 baud,
// reads that wait for a byte and then half a second of quiet.
void set_as_a_master(int fd) {
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

class ListenProgram : public ::testing::Test {
 protected:
  // A site of three meters: m1 answers, m2 is dead, m3 refuses one block
  // with an exception every round. The meters that answer wait 1000 ms, which
  // a loaded host cannot miss; only the dead one's time-out is short.
  std::string write_site() {
    dir_.write("refuses.json",
               R"({"rounds": [{"fault": {"kind": "exception", "block": 4144, "code": 2}}]})");
    std::string meters;
    for (int slave = 1; slave <= 3; ++slave) {
      std::string settings =
          read_file(kExamples + "/sites/settings/feeder-" + std::to_string(slave) + ".json");
      const std::string example = "\"response_timeout_ms\": 200";
      const std::size_t at = settings.find(example);
      EXPECT_NE(at, std::string::npos) << settings;
      if (at != std::string::npos && slave != 2)
        settings.replace(at, example.size(), "\"response_timeout_ms\": 1000");
      const std::string path = dir_.write("settings/m" + std::to_string(slave) + ".json", settings);
      meters += std::string(slave > 1 ? "," : "") + R"({"name": "m)" + std::to_string(slave) +
                R"(", "settings": ")" + path + R"(", "data_id": )" + std::to_string(10 + slave) +
                R"(, "workdir": ")" + kExamples + R"("})";
    }
    return dir_.write("site.json",
                      R"({"interval": 0, "offline_after": 10, "meters": [)" + meters + "]}");
  }

  ScratchDir dir_;
};

TEST_F(ListenProgram, HearsWhatARunOfThreeMetersDidAndReplaysItsCapture) {
  const std::string site = write_site();
  HostProcess simulator({"--pty", "--meter", "1", "--meter", "3:" + dir_.file("refuses.json"),
                         "--dead", "2", "--taps", "1"},
                        dir_.path(), kSimulator);
  ASSERT_TRUE(simulator.wait_until([&] { return lines_of(simulator.out()).size() >= 2; }))
      << simulator.err();
  const std::vector<std::string> paths = lines_of(simulator.out());

  HostProcess listener({"listen", "--port", paths[1], "--site", site, "--plugin", kPlugin, "--save",
                        dir_.file("heard.cap"), "--plugin-output", "none"},
                       dir_.path());
  ASSERT_TRUE(listener.wait_until([&] {
    return listener.err().find("listening on") != std::string::npos;
  })) << listener.err();
  const ProgramResult run =
      run_host({"run", "--site", site, "--port", paths[0], "--rounds", "2", "--interval", "0",
                "--plugin", kPlugin, "--plugin-output", "none", "--trace", dir_.file("trace.txt")},
               dir_.path());
  ASSERT_EQ(run.status, 3) << run.err;  // m2 and m3 fail their rounds
  ASSERT_TRUE(listener.wait_until([&] {
    return heard_transactions(listener.out()).size() >=
           traced_transactions(read_file(dir_.file("trace.txt"))).size();
  })) << listener.out()
      << listener.err();
  listener.signal(SIGINT);
  const ProgramResult heard = listener.wait();
  ASSERT_EQ(heard.status, 0) << heard.err;

  const std::vector<std::string> traced = traced_transactions(read_file(dir_.file("trace.txt")));
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(heard_transactions(heard.out), traced) << heard.out;
  EXPECT_NE(std::find(traced.begin(), traced.end(), "slave 2 reg 7 no reply"), traced.end());
  EXPECT_NE(std::find(traced.begin(), traced.end(), "slave 3 reg 4144 exception 2"), traced.end());
  const std::vector<std::string> published = round_values(run.err);
  ASSERT_EQ(published.size(), 2u) << run.err;
  EXPECT_EQ(round_values(heard.out), published) << heard.out;
  EXPECT_NE(heard.out.find("slave 2: 2 requests, 0 replies, 0 exceptions, 0 crc, 2 no reply"),
            std::string::npos)
      << heard.out;

  const ProgramResult replayed = run_host({"listen", "--from", dir_.file("heard.cap"), "--site",
                                           site, "--plugin", kPlugin, "--plugin-output", "none"},
                                          dir_.path());
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(heard_transactions(replayed.out), heard_transactions(heard.out));
  EXPECT_EQ(round_values(replayed.out), published);
  // The same traffic one byte at a time (each a character time after the one
  // before, never before the last), and with chunks close together joined: the same transactions.
  const std::vector<Record> records = capture_records(read_file(dir_.file("heard.cap")));
  std::vector<Record> bytewise;
  std::vector<Record> joined;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Record& record = records[r];
    for (std::size_t i = 0; i < record.bytes.size(); ++i) {
      const long long at =
          record.at_us - 1042 * static_cast<long long>(record.bytes.size() - 1 - i);
      // A capture's clock starts at zero: the first bytes heard cannot be earlier.
      bytewise.push_back(
          {std::max(at, bytewise.empty() ? 0 : bytewise.back().at_us), record.bytes.substr(i, 1)});
    }
  }
  // Only chunks that came close together are joined: a reply joined to a
  // request a quiet period later would be moved past its own time-out.
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (r + 1 < records.size() && records[r + 1].at_us - records[r].at_us < 100000) {
      joined.push_back({records[r + 1].at_us, records[r].bytes + records[r + 1].bytes});
      ++r;
    } else {
      joined.push_back(records[r]);
    }
  }
  for (const auto& [name, chunks] :
       {std::pair{"bytewise", bytewise}, std::pair{"joined", joined}}) {
    dir_.write(std::string(name) + ".cap", capture_of(chunks));
    const ProgramResult again =
        run_host({"listen", "--from", dir_.file(std::string(name) + ".cap")}, dir_.path());
    EXPECT_EQ(again.status, 0) << name << ": " << again.err;
    EXPECT_EQ(heard_transactions(again.out), heard_transactions(heard.out)) << name;
  }
  // As JSON lines: a transaction each, a raw round, the summary last.
  const ProgramResult json =
      run_host({"listen", "--from", dir_.file("heard.cap"), "--json"}, dir_.path());
  ASSERT_EQ(json.status, 0) << json.err;
  const std::vector<Json::Value> events = json_lines(json.out);
  const std::vector<Json::Value> transactions = events_named(events, "transaction");
  ASSERT_EQ(transactions.size(), traced.size());
  EXPECT_EQ(transactions[5]["slave"].asInt(), 2);
  EXPECT_EQ(transactions[5]["outcome"].asString(), "no reply");
  EXPECT_EQ(transactions[9]["exception"].asInt(), 2);
  EXPECT_EQ(events_named(events, "round").size(), 2u);
  ASSERT_EQ(events.back()["event"].asString(), "summary");
  EXPECT_EQ(events.back()["slaves"][1]["no_replies"].asInt(), 2);
  // Without the plug-in, the rounds' raw registers.
  const ProgramResult raw = run_host({"listen", "--from", dir_.file("heard.cap")}, dir_.path());
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(std::count(raw.out.begin(), raw.out.end(), '\n') > 0 &&
                raw.out.find("round  slave 1  7: ") != std::string::npos,
            true)
      << raw.out;
}

// A capture whose every figure is known: three replies from slave 1 after 5,
// 10 and 15 ms, a fourth damaged, a broadcast, 68 bytes in one second at
// 115200 baud.
TEST_F(ListenProgram, SummarisesAKnownCapture) {
  const auto text = [](const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string request = text(rtu::read_request(1, 7, 1));
  const std::string reply = text(rtu::read_response(1, {9}));
  std::string damaged = reply;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x55);
  const std::string broadcast = text(rtu::with_crc({0x00, 0x06, 0x10, 0xCC, 0x00, 0x07}));
  dir_.write("known.cap", capture_of({{100000, request},
                                      {105000, reply},
                                      {300000, request},
                                      {310000, reply},
                                      {500000, request},
                                      {515000, reply},
                                      {700000, request},
                                      {705000, damaged},
                                      {1000000, broadcast}},
                                     "pmx-capture 1 115200 none 1"));

  const ProgramResult heard = run_host({"listen", "--from", dir_.file("known.cap")}, dir_.path());
  ASSERT_EQ(heard.status, 0) << heard.err;
  EXPECT_NE(heard.out.find("summary over 1.0 s: 68 bytes, line busy 0.6 %"), std::string::npos)
      << heard.out;
  EXPECT_NE(heard.out.find("slave 1: 4 requests, 3 replies, 0 exceptions, 1 crc, 0 no reply; "
                           "response p50 10.0 ms, p95 15.0 ms, max 15.0 ms"),
            std::string::npos)
      << heard.out;
  EXPECT_EQ(heard.out.find("slave 0:"), std::string::npos) << "a broadcast has no slave\n"
                                                           << heard.out;

  const ProgramResult json =
      run_host({"listen", "--from", dir_.file("known.cap"), "--json"}, dir_.path());
  ASSERT_EQ(json.status, 0) << json.err;
  const std::vector<Json::Value> events = json_lines(json.out);
  ASSERT_FALSE(events.empty());
  const Json::Value& summary = events.back();
  ASSERT_EQ(summary["event"].asString(), "summary") << json.out;
  EXPECT_EQ(summary["bytes"].asInt(), 68);
  EXPECT_NEAR(summary["utilisation_percent"].asDouble(), 68 * 10 / 115200.0 * 100, 1e-9);
  ASSERT_EQ(summary["slaves"].size(), 1u) << json.out;
  const Json::Value& slave = summary["slaves"][0];
  EXPECT_EQ(slave["slave"].asInt(), 1);
  EXPECT_EQ(slave["replies"].asInt(), 3);
  EXPECT_EQ(slave["crc"].asInt(), 1);
  EXPECT_DOUBLE_EQ(slave["response_ms"]["p50"].asDouble(), 10.0);
  EXPECT_DOUBLE_EQ(slave["response_ms"]["p95"].asDouble(), 15.0);
  EXPECT_DOUBLE_EQ(slave["response_ms"]["max"].asDouble(), 15.0);
}

TEST_F(ListenProgram, NeverWritesToTheLine) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  // Raw before anyone hears it, so that the terminal itself echoes nothing.
  const int held = ::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(held, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(held, TCSANOW, &raw), 0);

  HostProcess listener({"listen", "--port", line.slave_path(), "--timeout-ms", "50"}, dir_.path());
  ASSERT_TRUE(listener.wait_until([&] {
    return listener.err().find("listening on") != std::string::npos;
  })) << listener.err();
  // Requests, replies, an exception, a write, noise: whatever is heard.
  std::vector<uint8_t> traffic = rtu::read_request(1, 7, 4);
  for (const auto& frame : {rtu::read_response(1, {1, 2, 3, 4}), rtu::read_request(2, 7, 4),
                            rtu::exception_response(2, 2), std::vector<uint8_t>{0xFF, 0x00, 0x13},
                            rtu::read_request(1, 366, 2)})
    traffic.insert(traffic.end(), frame.begin(), frame.end());
  ASSERT_TRUE(line.write_master(traffic));
  ASSERT_TRUE(listener.wait_until([&] {
    return listener.out().find("reg 366 count 2  no reply") != std::string::npos;
  })) << listener.out();
  EXPECT_FALSE(line.master_readable()) << "the listener wrote to the line";
  // The line goes away under it: the summary, then the failure, exit 1.
  line.close_master();
  const ProgramResult heard = listener.wait();
  EXPECT_EQ(heard.status, 1) << heard.err;
  EXPECT_NE(heard.out.find("slave 2: 1 requests, 1 replies, 1 exceptions (1x code 2)"),
            std::string::npos)
      << heard.out;
  EXPECT_TRUE(std::regex_search(lines_of(heard.err).back(),
                                std::regex("^pmx-host: " + line.slave_path() + ": ")))
      << heard.err;
  ::close(held);
}

// The natural first try, "listen on the master's port": refused, naming the
// master, and the master's port keeps its settings and the bytes it has not
// read yet.
TEST_F(ListenProgram, RefusesAPortAnotherProgramHoldsAndLeavesItAsItWas) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  const int held = ::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  set_as_a_master(held);
  // The master: another process that holds the port and not the line's far end.
  const pid_t master = ::fork();
  ASSERT_GE(master, 0);
  if (master == 0) {
    ::close(line.master_fd());
    for (;;) ::pause();
  }
  struct Ended {
    pid_t pid;
    ~Ended() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ended{master};
  const std::vector<uint8_t> unread = rtu::read_request(1, 7, 4);
  ASSERT_TRUE(line.write_master(unread));
  const PortSettings before = settings_of(held);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // a regular expression for the one line on standard error
  };
  const std::string holder = "process " + std::to_string(master) + " \\(";
  const Case cases[] = {
      {"its own port", {}, "is open in " + holder + ".*second adapter.*tcp://"},
      {"a speed of its own", {"--baud", "9600"}, "is open in " + holder},
      {"shared at another speed",
       {"--shared-ok", "--baud", "9600"},
       R"(the line given \(9600 baud.*is not the port's \(19200 baud)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"listen", "--port", line.slave_path(), "--save",
                                  dir_.file("heard.cap")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result = run_host(args, dir_.path());
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << c.name << ": " << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(c.message)))
        << c.name << ": " << result.err;
    EXPECT_TRUE(settings_of(held) == before) << c.name << ": the port's settings changed";
    EXPECT_FALSE(file_exists(dir_.file("heard.cap"))) << c.name << ": a capture was left";
  }
  uint8_t bytes[64];
  const ssize_t got = ::read(held, bytes, sizeof bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + std::max<ssize_t>(got, 0)), unread)
      << "the listener took the master's bytes";

  // Told to share: at the port's speed, and its settings as they were.
  const ProgramResult shared = run_host(
      {"listen", "--port", line.slave_path(), "--shared-ok", "--duration", "0.2"}, dir_.path());
  EXPECT_EQ(shared.status, 3) << shared.err;
  EXPECT_NE(shared.err.find("warning: listening beside process " + std::to_string(master)),
            std::string::npos)
      << shared.err;
  EXPECT_NE(shared.err.find("listening on " + line.slave_path() + " at 19200 baud"),
            std::string::npos)
      << shared.err;
  EXPECT_TRUE(settings_of(held) == before) << "--shared-ok changed the port's settings";

  ::close(held);
}

// On a port of its own the listener sets the line, and puts the port's
// settings back however it ends.
TEST_F(ListenProgram, PutsItsOwnPortBackAsItWas) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  // This process holds the master side too: it is the line's far end.
  const int held = ::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  set_as_a_master(held);
  const PortSettings before = settings_of(held);
  dir_.write("old.cap", "kept before");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool interrupted;  // ended by SIGINT instead of --duration
  };
  const Case cases[] = {
      {"--duration", {"--duration", "0.2"}, false},
      {"Ctrl-C", {}, true},
      // A pseudo-terminal keeps no parity bit: run leaves it off there.
      {"even parity", {"--parity", "even", "--duration", "0.2"}, false},
      {"a capture replaced",
       {"--save", dir_.file("old.cap"), "--force", "--duration", "0.2"},
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"listen", "--port", line.slave_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess listener(args, dir_.path());
    if (c.interrupted) {
      ASSERT_TRUE(listener.wait_until([&] {
        return listener.err().find("listening on") != std::string::npos;
      })) << c.name
          << ": " << listener.err();
      // Set while it listens: 9600 baud and reads that never wait.
      const PortSettings listening = settings_of(held);
      EXPECT_EQ(listening.ispeed, static_cast<speed_t>(B9600)) << c.name;
      EXPECT_EQ(listening.vtime, 0) << c.name;
      listener.signal(SIGINT);
    }
    const ProgramResult result = listener.wait();
    EXPECT_EQ(result.status, 3) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find("listening on"), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.find("warning"), std::string::npos) << c.name << ": " << result.err;
    EXPECT_TRUE(settings_of(held) == before) << c.name << ": the port was not put back";
  }
  EXPECT_EQ(read_file(dir_.file("old.cap")), "pmx-capture 1 9600 none 1\n");
  ::close(held);
}

TEST_F(ListenProgram, RefusesBadInputInOneLine) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  dir_.write("14400.cap", "pmx-capture 1 14400 none 1\n");
  const std::string good = dir_.write("good.cap", "pmx-capture 1 9600 none 1\n");
  std::string record = "R";
  record += std::string("\x10\0\0\0\0\0\0\0\x08\0", 10);
  const std::vector<uint8_t> frame = rtu::read_request(1, 7, 4);
  record += std::string(frame.begin(), frame.end());
  // A record whose check has its low byte right and its high byte wrong.
  const std::vector<uint8_t> body(record.begin(), record.end());
  const uint16_t check = rtu::crc16_bitwise(body);
  dir_.write("high-check.cap", "pmx-capture 1 9600 none 1\n" + record +
                                   static_cast<char>(check & 0xFF) +
                                   static_cast<char>((check >> 8) ^ 0x01));
  record += "\x00\x00";  // a check that does not match
  dir_.write("corrupt.cap", "pmx-capture 1 9600 none 1\n" + record);
  dir_.write("truncated.cap", "pmx-capture 1 9600 none 1\nR\x10\x00");
  dir_.write("not-a-capture.cap", "hello\n");
  ASSERT_EQ(::mkfifo(dir_.file("fifo.cap").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // a regular expression for the one line on standard error
  };
  const Case cases[] = {
      {"Modbus TCP", {"--port", "modbus-tcp://127.0.0.1:1502"}, "answers only its own client"},
      {"corrupt record", {"--from", dir_.file("corrupt.cap")}, R"(corrupt\.cap: offset 26: )"},
      {"record with a wrong high check byte",
       {"--from", dir_.file("high-check.cap")},
       R"(high-check\.cap: offset 26: the record's check does not match its bytes)"},
      {"truncated record",
       {"--from", dir_.file("truncated.cap")},
       R"(truncated\.cap: offset 26: the capture ends inside a record)"},
      {"not a capture", {"--from", dir_.file("not-a-capture.cap")}, "offset 0: not a capture"},
      {"a FIFO", {"--from", dir_.file("fifo.cap")}, "fifo.cap: .*FIFO"},
      {"a folder", {"--from", dir_.path()}, "folder"},
      {"port and capture", {"--port", "/dev/null", "--from", good}, "exactly one of"},
      {"capture over its settings",
       {"--port", "/dev/null", "--settings", good, "--save", good},
       "good\\.cap: is a settings file; --save would replace it"},
      {"an existing capture",
       {"--port", line.slave_path(), "--save", good},
       "good\\.cap: the capture exists; give --force to replace it"},
      {"a capture where none can be",
       {"--port", line.slave_path(), "--save", dir_.file("no/such/folder.cap")},
       "folder\\.cap: cannot write the capture: No such file"},
      {"not a serial port", {"--port", "/dev/null"}, "/dev/null: not a serial port"},
      {"a speed no port has",
       {"--from", dir_.file("14400.cap")},
       R"(14400\.cap: offset 0: unsupported baud rate 14400)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"listen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result = run_host(args, dir_.path());
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << c.name << ": " << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(c.message)))
        << c.name << ": " << result.err;
  }
  EXPECT_EQ(read_file(good), "pmx-capture 1 9600 none 1\n");
  // A capture that holds nothing: nothing heard.
  const ProgramResult empty = run_host({"listen", "--from", good}, dir_.path());
  EXPECT_EQ(empty.status, 3) << empty.err;
}

}  // namespace
}  // namespace bench_host_test
