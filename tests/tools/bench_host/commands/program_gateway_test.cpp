// pmx-host run over RTU-over-TCP on the loopback: the simulator behind a TCP
// listener as a gateway, a gateway that closes every connection, and a
// listener restarted in the middle of a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

// Passed as the third argument of HostProcess to start the simulator. The tests that start the
// host program itself leave that argument out.
const std::string kSimulator = PMX_METER_SIM;

// A simulator serving on 127.0.0.1:`port` (0: any free port), behind an
// RTU-over-TCP gateway or (`listen` "--modbus-tcp") a Modbus TCP one.
class TcpSimulator {
 public:
  // The process starts in the initializer list, then the body polls its standard output up to 200
  // times, 25 ms apart, so for about 5 seconds. On failure the address stays empty and the
  // constructor still returns, because a fatal assertion cannot be used in a constructor. A test
  // should therefore check address() before it relies on the simulator.
  TcpSimulator(int port, const std::string& dir, const std::vector<std::string>& more = {},
               const std::string& listen = "--tcp")
      : process_(with(listen, port, more), dir, kSimulator) {
    for (int i = 0; i < 200 && address_.empty(); ++i) {
      const std::string out = process_.out();
      // The first line is taken once its newline has arrived, so a half-written address is not
      // mistaken for a whole one.
      if (out.find('\n') != std::string::npos) address_ = out.substr(0, out.find('\n'));
      if (address_.empty()) std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(address_.empty()) << process_.err();
  }
  const std::string& address() const { return address_; }
  int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
  // Waits for the process after signalling it, so that a caller can then treat the port as closed
  // or start another simulator on it.
  void stop() {
    process_.signal(SIGTERM);
    process_.wait();
  }

 private:
  // Static because it runs in the constructor's initializer list, before any member exists. The
  // listen option and its port come first, then the extra arguments, for example "--tcp", "0",
  // "--meter", "2".
  static std::vector<std::string> with(const std::string& listen, int port,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> args{listen, std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  HostProcess process_;
  std::string address_;
};

// A gateway that accepts every connection, waits for a request and closes.
class ClosingGateway {
 public:
  // The port in the address is left at 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client that connects early waits in the
  // backlog instead of being refused.
  ClosingGateway() {
    // Close-on-exec keeps the listening socket out of the programs the tests start. A child that
    // inherited it would hold the port open.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known. The loop serves one client
    // at a time and captures this, so the object has to outlive the thread, which the destructor's
    // join ensures.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        // The flag is looked at after accept returns because the destructor may wake it with a
        // real connection. That one is closed without being counted.
        if (client < 0 || done_) {
          if (client >= 0) ::close(client);
          return;
        }
        // Counted before the close, so a client that has seen its connection end is already
        // included in connections().
        ++connections_;
        // The bytes are thrown away, but reading them matters: closing a TCP socket with unread
        // data can send a reset, which the client sees as an error and not as an orderly close.
        // The call also returns if the client closes first.
        unsigned char request[64];
        (void)::recv(client, request, sizeof request, 0);
        ::close(client);
      }
    });
  }
  // The order matters: set the flag, wake the thread, join it, then close the listener. Closing
  // the descriptor before the join could let its number be reused while the thread is still
  // accepting on it.
  ~ClosingGateway() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Wake the accept if shutdown alone does not.
    const int poke = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(poke);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Counts the connections accepted since construction, across all runs against this gateway, not
  // those open now.
  int connections() const { return connections_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  // Atomic, like the counter below, because the test's thread and the accepting thread both use it
  // without a lock.
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  // Declared after the members its loop uses, so they are initialized before a thread can be
  // running.
  std::thread thread_;
};

// The shared start of a lone meter's command line. It sets no --rounds, so a caller either appends
// a count or has to end the run with a signal. The short interval keeps tests of several rounds
// quick.
std::vector<std::string> base_run(const std::string& port) {
  return {"run",       "--settings", kExamples + "/settings/mode1.json",
          "--workdir", kExamples,    "--port",
          port,        "--interval", "0.05"};
}

// Splits on newlines and commas alone and knows nothing of quoting, so a field holding a comma
// would be cut in two. "a,b\n1,,3\n" gives two rows, the second with an empty middle field. The
// header is row 0, a final newline adds no row, and empty text gives none.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos and the count becomes very large; substr cuts
    // it to what is left.
    const std::string line = text.substr(start, end - start);
    // Starting with one empty field keeps back() valid and makes a line with n commas give n + 1
    // fields.
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == ',')
        fields.emplace_back();
      else
        fields.back() += c;
    }
    rows.push_back(fields);
    // Has to come before the next statement: npos + 1 wraps to 0 and the loop would start over
    // from the beginning.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

TEST(Gateway, TheSimulatorIsPolledThroughTcp) {
  ScratchDir dir;
  TcpSimulator simulator(0, dir.path());
  ASSERT_FALSE(simulator.address().empty());
  std::vector<std::string> args = base_run("tcp://" + simulator.address());
  // The relative file name lands in the scratch directory, which run_host is given as its
  // directory and where the test reads the file back.
  args.insert(args.end(), {"--rounds", "4", "--events", "events.jsonl"});
  const ProgramResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("polling tcp://" + simulator.address() + " (RTU over TCP), slave 1"),
            std::string::npos)
      << result.err;
  const auto publishes = events_named(json_lines(read_file(dir.file("events.jsonl"))), "publish");
  ASSERT_EQ(publishes.size(), 4u);
  for (const Json::Value& publish : publishes) {
    EXPECT_EQ(publish["Ua"].asDouble(), 230.0);
    EXPECT_EQ(publish["Ic"].asDouble(), 5.0);
  }
}

// Through either kind of gateway the serial side is the gateway's: the scan
// tries each address once, reports the line as the gateway's, and writes
// settings that leave the serial side alone. Only the meters' addresses are
// tried: each empty one would cost the try's second and the quiet period
// after it.
TEST(Gateway, AScanTriesEachAddressOnceAtTheGatewaysLine) {
  // Each pass has its own scratch directory and simulator, so files found by the first scan cannot
  // satisfy the checks of the second.
  for (const char* listen : {"--tcp", "--modbus-tcp"}) {
    SCOPED_TRACE(listen);
    ScratchDir dir;
    TcpSimulator simulator(0, dir.path(), {"--meter", "2", "--meter", "3"}, listen);
    ASSERT_FALSE(simulator.address().empty());
    // The scheme has to match the kind of listener. Wrapping one side in std::string compares the
    // text; two plain char pointers would compare addresses.
    const std::string port =
        std::string(listen == std::string("--tcp") ? "tcp://" : "modbus-tcp://") +
        simulator.address();
    const ProgramResult scan = run_host({"scan", "--port", port, "--addresses", "2-3", "--all",
                                         "--timeout-ms", "1000", "--write-settings", "found"},
                                        dir.path(), 120s);  // 1000 ms time-outs per address
    EXPECT_EQ(scan.status, 0) << scan.err;
    // The whole output is compared, so column widths, the order of the addresses and the order of
    // the written files are all part of what is checked.
    EXPECT_EQ(scan.out,
              "line         slave  answer       model\n"
              "gateway      2      registers    pmx4410tq\n"
              "gateway      3      registers    pmx4410tq\n"
              "settings written to found/pmx4410tq-slave2.json\n"
              "settings written to found/pmx4410tq-slave3.json\n"
              "site written to found/site.json\n");
    // An exact match, so any serial setting added to the file would fail here.
    EXPECT_EQ(read_file(dir.file("found/pmx4410tq-slave3.json")),
              "{\n  \"modbusSetting\" : \n  {\n    \"slave_address\" : 3\n  }\n}\n");
    EXPECT_NE(read_file(dir.file("found/site.json")).find(port), std::string::npos);
    // 8N1 is the usual short form for a serial line's data bits, parity and stop bits. It must not
    // turn up in the messages, since that line belongs to the gateway.
    EXPECT_EQ(scan.err.find("8N1"), std::string::npos) << scan.err;
    simulator.stop();
  }
}

// Through a Modbus TCP gateway: values arrive exactly, a request the meter
// leaves unanswered fails its round alone, and the round after it completes.
TEST(Gateway, TheSimulatorIsPolledThroughModbusTcp) {
  ScratchDir dir;
  // One entry per round. The first sets the values, the second leaves one request unanswered, and
  // the two empty ones change nothing, so the values of the first still hold in rounds three and
  // four.
  const std::string scenario = dir.write(
      "silent_once.json",
      R"({"rounds": [{"Ua": 231.5, "Ib": 4.25}, {"fault": {"kind": "no_reply", "block": 366}},)"
      R"( {}, {}]})");
  TcpSimulator simulator(0, dir.path(), {"--scenario", scenario}, "--modbus-tcp");
  ASSERT_FALSE(simulator.address().empty());
  std::vector<std::string> args = base_run("modbus-tcp://" + simulator.address());
  args.insert(args.end(), {"--rounds", "4", "--events", "events.jsonl"});
  const ProgramResult result = run_host(args, dir.path());
  // The tests here tell the run's exit statuses apart: 0 when every round completed, 3 when some
  // failed, 4 when none completed, 1 when the line failed and 2 for bad input.
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(
      result.err.find("polling modbus-tcp://" + simulator.address() + " (Modbus TCP), slave 1"),
      std::string::npos)
      << result.err;
  EXPECT_EQ(last_line(result.err),
            "pmx-host: 4 rounds, 3 completed, 1 failed (timeout 1); alarms 0 raised, 0 cleared");
  const auto publishes = events_named(json_lines(read_file(dir.file("events.jsonl"))), "publish");
  // Four rounds less the unanswered one: a failed round publishes nothing.
  ASSERT_EQ(publishes.size(), 3u);
  for (const Json::Value& publish : publishes) {
    // 231.5 and 4.25 have exact binary forms, so comparing doubles for equality holds even if they
    // travel as single-precision floats.
    EXPECT_EQ(publish["Ua"].asDouble(), 231.5);
    EXPECT_EQ(publish["Ib"].asDouble(), 4.25);
  }
}

// Over Modbus TCP the trace shows what the wire carries: each request and
// reply under its MBAP header (transaction, protocol 0, length, unit), no CRC.
TEST(Gateway, TheTraceOverModbusTcpShowsTheMbapFrames) {
  ScratchDir dir;
  const std::string scenario = dir.write("one.json", R"({"rounds": [{}]})");
  TcpSimulator simulator(0, dir.path(), {"--scenario", scenario}, "--modbus-tcp");
  ASSERT_FALSE(simulator.address().empty());
  std::vector<std::string> args = base_run("modbus-tcp://" + simulator.address());
  args.insert(args.end(), {"--rounds", "1", "--trace", "trace.txt"});
  const ProgramResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string trace = read_file(dir.file("trace.txt"));
  // The length 00 06 counts what follows it: unit 01, function 03, start register 00 07 and count
  // 00 04. The transaction number 00 01 is fixed here because this is the run's first request.
  EXPECT_NE(trace.find("sent  slave 1  fn 0x03  00 01 00 00 00 06 01 03 00 07 00 04  request\n"),
            std::string::npos)
      << trace;
  // The length 0B is 11: unit, function, a byte count of 08 and eight data bytes, two for each of
  // the four registers. The pattern leaves the data open and pins the header.
  const std::regex reply(
      R"(recv  slave 1  fn 0x03  00 01 00 00 00 0B 01 03 08( [0-9A-F]{2}){8}  ok\n)");
  EXPECT_TRUE(std::regex_search(trace, reply)) << trace;
}

// read and scan trace the same wire: the MBAP header and PDU of each frame.
TEST(Gateway, ReadAndScanTracesOverModbusTcpShowTheMbapFrames) {
  ScratchDir dir;
  TcpSimulator simulator(0, dir.path(), {}, "--modbus-tcp");
  ASSERT_FALSE(simulator.address().empty());
  const std::string port = "modbus-tcp://" + simulator.address();
  const std::vector<std::string> commands[] = {
      {"read", "--port", port, "--slave", "1", "--register", "7", "--count", "4"},
      {"scan", "--port", port, "--addresses", "1"}};
  // Taken by value, so the trace options are added to a copy and not to the table.
  for (std::vector<std::string> command : commands) {
    SCOPED_TRACE(command[0]);
    command.insert(command.end(), {"--trace", "trace.txt"});
    const ProgramResult result = run_host(command, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string trace = read_file(dir.file("trace.txt"));
    // Both commands have to show the same read of four registers from 7, which the scan sends
    // without being told to. The low byte of the transaction number is left open, so the frame
    // need not be the first one sent.
    EXPECT_TRUE(std::regex_search(
        trace,
        std::regex(
            R"(sent  slave 1  fn 0x03  00 [0-9A-F]{2} 00 00 00 06 01 03 00 07 00 04  request\n)")))
        << trace;
    EXPECT_TRUE(std::regex_search(
        trace,
        std::regex(
            R"(recv  slave 1  fn 0x03  00 [0-9A-F]{2} 00 00 00 0B 01 03 08( [0-9A-F]{2}){8}  ok\n)")))
        << trace;
  }
}

// A site names its Modbus TCP gateway as the lone meter's run does.
TEST(Gateway, ASiteIsPolledThroughModbusTcp) {
  ScratchDir dir;
  TcpSimulator simulator(0, dir.path(), {}, "--modbus-tcp");
  ASSERT_FALSE(simulator.address().empty());
  dir.write("m.json", R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},
                         "modbusSetting": {"slave_address": 1, "response_timeout_ms": 1000}})");
  // The examples path is pasted between the JSON quotes as it stands, so it must not hold a quote
  // or a backslash.
  dir.write("site.json", R"({"meters": [{"name": "m", "settings": "m.json", "data_id": 1,
                              "workdir": ")" +
                             kExamples + R"("}]})");
  const std::string port = "modbus-tcp://" + simulator.address();
  const ProgramResult result =
      run_host({"run", "--site", "site.json", "--port", port, "--rounds", "1"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("polling " + port + " (Modbus TCP): m (slave 1)"), std::string::npos)
      << result.err;
}

// Each round lost to the closed line waits for the line to be opened again;
// two show that it is opened again and lost again.
TEST(Gateway, AGatewayThatClosesEndsARunWithRoundsOrFailsItsRoundsWithReconnect) {
  ScratchDir dir;
  ClosingGateway gateway;

  std::vector<std::string> args = base_run(gateway.url());
  // Giving --rounds turns off the reconnecting that an open-ended run has by default, so the first
  // closed connection ends this run with status 1.
  args.insert(args.end(), {"--rounds", "2"});
  const ProgramResult without = run_host(args, dir.path());
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(last_line(without.err),
            "pmx-host: " + gateway.url() + ": the line failed: the gateway closed the connection");

  // The same arguments are extended for the second run. The history file is named from here on, so
  // it holds the rounds of this run and none of the first.
  args.insert(args.end(), {"--reconnect", "--history", "history.db"});
  const ProgramResult with = run_host(args, dir.path());
  // Every round failed: the run completed none.
  ASSERT_EQ(with.status, 4) << with.err;
  EXPECT_NE(with.err.find("the link went down: the gateway closed the connection"),
            std::string::npos)
      << with.err;
  const ProgramResult csv = run_host({"history", "history.db", "--csv"}, dir.path());
  const auto rows = csv_rows(csv.out);
  // A header and one row for each of the two rounds.
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][3], "failed");
    EXPECT_EQ(rows[i][4], "link_down");
  }
  // One for the run without, two for the run with: opened again, lost again.
  EXPECT_GE(gateway.connections(), 3);
}

// A site keeps its line as a lone meter's run does: with --reconnect each
// meter's rounds fail as link_down while the line is down, and each meter's
// run keeps the outages.
TEST(Gateway, ASiteWithReconnectFailsEveryMetersRoundsWhileTheLineIsDown) {
  ScratchDir dir;
  ClosingGateway gateway;
  // Meter a gets slave address 1 and meter b gets 2, both behind the same gateway.
  for (const char* name : {"a", "b"})
    dir.write(std::string(name) + ".json",
              R"({"appSetting": {"b_mode": 1, "ct": 1, "has_a": 1, "has_b": 1, "has_c": 1},
                  "modbusSetting": {"slave_address": )" +
                  std::string(name[0] == 'a' ? "1" : "2") + R"(, "response_timeout_ms": 100}})");
  dir.write("site.json", R"({"interval": 0.05, "meters": [
    {"name": "a", "settings": "a.json", "data_id": 1, "workdir": ")" +
                             kExamples + R"("},
    {"name": "b", "settings": "b.json", "data_id": 2, "workdir": ")" +
                             kExamples + R"("}]})");
  std::vector<std::string> args = {"run",         "--site",   "site.json", "--port",
                                   gateway.url(), "--rounds", "3"};
  const ProgramResult without = run_host(args, dir.path());
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("the line failed: the gateway closed the connection"),
            std::string::npos)
      << without.err;

  args.insert(args.end(), {"--reconnect", "--history", "site.db"});
  const ProgramResult with = run_host(args, dir.path());
  ASSERT_EQ(with.status, 4) << with.err;
  EXPECT_NE(with.err.find("the link went down: the gateway closed the connection"),
            std::string::npos)
      << with.err;
  const auto rounds = csv_rows(run_host({"history", "site.db", "--csv"}, dir.path()).out);
  // A header and three rounds for each of the two meters: 1 + 3 * 2.
  ASSERT_EQ(rounds.size(), 7u);
  // A site's rows carry one more column before the reason than a lone meter's, so the reason is at
  // index 5 here and at 4 there.
  for (std::size_t i = 1; i < rounds.size(); ++i) EXPECT_EQ(rounds[i][5], "link_down");
  // A set, because a meter may have several outages. The check asks that both meters have at least
  // one with this cause and that no other name appears. The header row drops out since its text
  // does not match.
  std::set<std::string> meters;
  for (const auto& row :
       csv_rows(run_host({"history", "site.db", "--show", "outages", "--csv"}, dir.path()).out))
    if (row.size() > 5 && row[5] == "the gateway closed the connection") meters.insert(row[1]);
  EXPECT_EQ(meters, (std::set<std::string>{"a", "b"}));
}

TEST(Gateway, ARunSurvivesItsListenerBeingRestarted) {
  ScratchDir dir;
  auto simulator = std::make_unique<TcpSimulator>(0, dir.path());
  ASSERT_FALSE(simulator->address().empty());
  // Kept because the second simulator has to come up at the address the running host already has.
  const int port = simulator->port();
  // No --rounds: reconnecting is on by default.
  std::vector<std::string> args = base_run("tcp://" + simulator->address());
  args.insert(args.end(), {"--history", "history.db"});
  HostProcess host(args, dir.path());

  // Polls the host's error output for up to 30 seconds, 600 times 50 ms. The offset skips text
  // already seen, so a message that also occurred earlier does not count.
  auto wait_for = [&host](const std::string& text, int from = 0) {
    for (int i = 0; i < 600; ++i) {
      if (host.err().find(text, static_cast<std::size_t>(from)) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for("round 3: Ua")) << host.err();
  simulator->stop();
  ASSERT_TRUE(wait_for("the link went down: the gateway closed the connection")) << host.err();
  // Holding the restart back until a round has failed makes sure the outage has at least one
  // missed round, which is checked further down.
  ASSERT_TRUE(wait_for("link_down")) << host.err();
  // The new simulator is built before the old object is destroyed, so the port is free here
  // because of the stop() above, not because of this assignment.
  simulator = std::make_unique<TcpSimulator>(port, dir.path());
  ASSERT_TRUE(wait_for("the link is back after")) << host.err();
  // Readings were printed before the outage as well. Searching from this point accepts only one
  // that came after the link was back.
  const int back = static_cast<int>(host.err().find("the link is back after"));
  ASSERT_TRUE(wait_for("Ua 230", back)) << host.err();
  // Without --rounds the run does not end by itself. The interrupt still lets it print its summary
  // and return a status for its rounds.
  host.signal(SIGINT);
  const ProgramResult result = host.wait();
  // Some rounds failed (those missed while the link was down).
  ASSERT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("link down 1 time(s)"), std::string::npos) << result.err;

  const ProgramResult outages =
      run_host({"history", "history.db", "--show", "outages", "--csv"}, dir.path());
  const auto outage_rows = csv_rows(outages.out);
  // A header and a single outage, in line with the one time in the summary.
  ASSERT_EQ(outage_rows.size(), 2u) << outages.out;
  EXPECT_EQ(outage_rows[1][4], "the gateway closed the connection");
  // The outage's own count of missed rounds, compared below with the number of link_down rows in
  // the rounds' history. The two are kept separately and have to agree.
  const int missed = std::stoi(outage_rows[1][3]);
  EXPECT_GE(missed, 1);

  const ProgramResult rounds = run_host({"history", "history.db", "--csv"}, dir.path());
  int link_down = 0;
  bool completed_after = false;
  for (const auto& row : csv_rows(rounds.out)) {
    if (row.size() > 4 && row[4] == "link_down") ++link_down;
    // Relies on the rows being in the order the rounds ran: a completed round counts once a
    // link_down row has gone by.
    if (link_down > 0 && row.size() > 3 && row[3] == "completed") completed_after = true;
  }
  EXPECT_EQ(link_down, missed);
  EXPECT_TRUE(completed_after);
}

TEST(Gateway, ABadOrDeadGatewayAddressIsBadInput) {
  ScratchDir dir;
  struct Case {
    const char* port;
    const char* error;
  };
  // A port above 65535, an address without a port and one without a host.
  const Case cases[] = {
      {"tcp://127.0.0.1:99999", "is not a gateway address: use tcp://HOST:PORT"},
      {"tcp://127.0.0.1", "is not a gateway address"},
      {"tcp://:502", "is not a gateway address"},
  };
  // A malformed address stays bad input with --reconnect.
  for (const Case& c : cases) {
    for (const bool reconnect : {false, true}) {
      SCOPED_TRACE(std::string(c.port) + (reconnect ? " --reconnect" : ""));
      std::vector<std::string> args = base_run(c.port);
      args.insert(args.end(), {"--rounds", "1", "--history", "history.db"});
      if (reconnect) args.emplace_back("--reconnect");
      const ProgramResult result = run_host(args, dir.path());
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(last_line(result.err).find(c.error), std::string::npos) << result.err;
      // The address has to be rejected before the history is opened, or a bad command line would
      // leave a file behind.
      EXPECT_FALSE(file_exists(dir.file("history.db")));
    }
  }
  // Nothing listens on a port just closed.
  int free_port = 0;
  {
    // Port 0 gives the simulator a free port, and stopping it leaves a number that was valid a
    // moment ago, so the connection is refused.
    TcpSimulator simulator(0, dir.path());
    free_port = simulator.port();
    simulator.stop();
  }
  std::vector<std::string> args = base_run("tcp://127.0.0.1:" + std::to_string(free_port));
  args.insert(args.end(), {"--rounds", "1"});
  const ProgramResult refused = run_host(args, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(last_line(refused.err).find("cannot connect to the gateway"), std::string::npos)
      << refused.err;
}

// --reconnect covers the first open too: a gateway that comes up after the
// run began is polled once it is there.
TEST(Gateway, WithReconnectARunWaitsForAGatewayThatIsNotUpYet) {
  ScratchDir dir;
  int free_port = 0;
  {
    TcpSimulator simulator(0, dir.path());
    free_port = simulator.port();
    simulator.stop();
  }
  std::vector<std::string> args = base_run("tcp://127.0.0.1:" + std::to_string(free_port));
  // --reconnect is named because --rounds turns the default off. Without it a refused first
  // connection is bad input, as the test above shows.
  args.insert(args.end(), {"--rounds", "6", "--reconnect", "--events", "events.jsonl"});
  HostProcess host(args, dir.path());
  // The simulator may start only after the first open has failed. Started sooner, it could let
  // every round complete, and the status would be 0 instead of 3.
  ASSERT_TRUE(host.wait_until([&host] {
    return host.err().find("the link went down: cannot open the port") != std::string::npos;
  })) << host.err();
  TcpSimulator simulator(free_port, dir.path());
  ASSERT_FALSE(simulator.address().empty());
  const ProgramResult result = host.wait();
  EXPECT_EQ(result.status, 3) << result.err;
  const auto publishes = events_named(json_lines(read_file(dir.file("events.jsonl"))), "publish");
  // How many of the six rounds are lost depends on how fast the simulator comes up, so one
  // published round is enough. Status 3 above already asks for at least one failed round.
  EXPECT_GE(publishes.size(), 1u) << result.err;
}

}  // namespace
}  // namespace bench_host_test
