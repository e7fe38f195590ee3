// Our Modbus master against libmodbus's, in one run, on the same work: the five
// register blocks of a meter round read from the same simulator (not paced)
// over one pseudo-terminal.
//
//   pmx_master_compare SIMULATOR ROUNDS [both|ours|libmodbus]
//
// Starts SIMULATOR (pmx-meter-sim) on a pseudo-terminal and opens it twice:
// once as our master's port, once as a libmodbus RTU context. Our master is
// driven as pmx-host drives it, by the runtime's line pump: the line read with
// a wait up to the response deadline (at most 50 ms), each chunk handed to
// process(), the time-out ticked. Each process_payload sends the next block's request.
//
// `both` (the default) alternates the two masters round by round, timing each
// round's CPU time (CLOCK_THREAD_CPUTIME_ID: user and system time of this
// thread alone), and prints one line of JSON with the CPU time per round of
// each, the ratio, and how often per round each gave up its core (a wait for
// the line or a preemption: each switch out and back is kernel time both
// pay). `ours` and `libmodbus` run that master alone, its rounds between the
// trace marks "measured rounds begin" and "measured rounds end", for a
// system-call count under strace.
#include <modbus/modbus.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/spmodbus.h"
#include "line_pump.h"
#include "run/simulator.h"
#include "trace_mark.h"

namespace {

struct Block {
  int first;
  int count;
};
constexpr Block kBlocks[] = {{7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}};
constexpr int kBlockCount = static_cast<int>(sizeof kBlocks / sizeof kBlocks[0]);
constexpr int kSlave = 1;

using Registers = std::vector<uint16_t>;

class RoundMaster final : public SPModbus {
 public:
  // Sends the first request of a round.
  void start_round() {
    step_ = 0;
    failed_ = false;
    registers_.clear();
    modbus_read_registers(kBlocks[0].first, kBlocks[0].count);
  }

  int process_payload(tab_type, unsigned long length) override {
    registers_.insert(registers_.end(), register_table.begin(),
                      register_table.begin() + static_cast<long>(length));
    if (++step_ < kBlockCount) modbus_read_registers(kBlocks[step_].first, kBlocks[step_].count);
    return 1;
  }

  int on_error() override {
    failed_ = true;
    return 0;
  }

  bool round_complete() const { return step_ == kBlockCount && !failed_; }
  bool failed() const { return failed_; }
  const Registers& registers() const { return registers_; }

 private:
  int step_ = 0;
  bool failed_ = false;
  Registers registers_;
};

class Ours {
 public:
  explicit Ours(const std::string& pty) {
    Json::Value settings;
    settings["modbusSetting"]["slave_address"] = kSlave;
    if (!master_.Init(std::weak_ptr<ORNController>(), 1, settings))
      throw std::runtime_error("our master refused its settings");
    master_.port_name = pty;
    if (!master_.OpenPort()) throw std::runtime_error(pty + ": " + master_.port_error());
  }
  ~Ours() { master_.ClosePort(); }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  const Registers& round() {
    master_.start_round();
    LinePump pump(master_, *master_.link());
    if (pump.pump(SPModbus::Clock::time_point::max()) == LinePump::End::line_failed)
      throw std::runtime_error("our master: the line failed");
    if (!master_.round_complete()) throw std::runtime_error("our master: a transaction failed");
    return master_.registers();
  }

 private:
  RoundMaster master_;
};

class Libmodbus {
 public:
  explicit Libmodbus(const std::string& pty)
      : context_(modbus_new_rtu(pty.c_str(), 9600, 'N', 8, 1)) {
    if (context_ == nullptr) throw std::runtime_error("libmodbus: no RTU context");
    if (modbus_set_slave(context_, kSlave) != 0 || modbus_connect(context_) != 0) {
      const std::string error = modbus_strerror(errno);
      modbus_free(context_);
      throw std::runtime_error("libmodbus: " + pty + ": " + error);
    }
    modbus_set_response_timeout(context_, 1, 0);
  }
  ~Libmodbus() {
    modbus_close(context_);
    modbus_free(context_);
  }
  Libmodbus(const Libmodbus&) = delete;
  Libmodbus& operator=(const Libmodbus&) = delete;

  const Registers& round() {
    registers_.clear();
    for (const Block& block : kBlocks) {
      uint16_t values[MODBUS_MAX_READ_REGISTERS];
      if (modbus_read_registers(context_, block.first, block.count, values) != block.count)
        throw std::runtime_error(std::string("libmodbus: ") + modbus_strerror(errno));
      registers_.insert(registers_.end(), values, values + block.count);
    }
    return registers_;
  }

 private:
  modbus_t* context_;
  Registers registers_;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times this thread gave up its core: waiting for the line, or preempted.
// Each costs a switch out and back that both masters pay alike.
long thread_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

template <class Master>
void traced_rounds(Master& master, int rounds) {
  master.round();  // first-call work out of the count
  bench::trace_mark("measured rounds begin");
  for (int i = 0; i < rounds; ++i) master.round();
  bench::trace_mark("measured rounds end");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc == 4 ? argv[3] : "both";
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 0;
  if (argc < 3 || argc > 4 || rounds < 1 ||
      (which != "both" && which != "ours" && which != "libmodbus")) {
    std::fprintf(stderr, "usage: %s SIMULATOR ROUNDS [both|ours|libmodbus]\n", argv[0]);
    return 2;
  }
  try {
    bench_host::SimulatorProcess simulator(
        argv[1], {"--pty", "--slave", std::to_string(kSlave), "--exit-when-idle", "10"}, 10000);
    Ours ours(simulator.pty_path());
    Libmodbus theirs(simulator.pty_path());
    if (which == "ours") {
      traced_rounds(ours, rounds);
      return 0;
    }
    if (which == "libmodbus") {
      traced_rounds(theirs, rounds);
      return 0;
    }
    // The same registers from both, or the comparison means nothing.
    if (ours.round() != theirs.round())
      throw std::runtime_error("the two masters read different registers");
    double ours_cpu = 0.0;
    double theirs_cpu = 0.0;
    long ours_switches = 0;
    long theirs_switches = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      const double t = thread_cpu_seconds();
      const long s = thread_switches();
      ours.round();
      const double middle = thread_cpu_seconds();
      const long middle_switches = thread_switches();
      ours_cpu += middle - t;
      ours_switches += middle_switches - s;
      theirs.round();
      theirs_cpu += thread_cpu_seconds() - middle;
      theirs_switches += thread_switches() - middle_switches;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "{\"rounds\": %d, \"ours_cpu_us\": %.2f, \"libmodbus_cpu_us\": %.2f, \"ratio\": %.3f, "
        "\"ours_switches\": %.2f, \"libmodbus_switches\": %.2f, \"wall_us\": %.2f}\n",
        rounds, 1e6 * ours_cpu / rounds, 1e6 * theirs_cpu / rounds, ours_cpu / theirs_cpu,
        static_cast<double>(ours_switches) / rounds, static_cast<double>(theirs_switches) / rounds,
        1e6 * wall / (2.0 * rounds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmx_master_compare: %s\n", e.what());
    return 1;
  }
  return 0;
}
