#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_checks.h"
#include "commands/commands.h"
#include "commands/device_start.h"
#include "host/spmodbus.h"
#include "modbus_bus.h"
#include "poller.h"
#include "run/bench_controller.h"
#include "run/configured_limits.h"
#include "run/link_lost.h"
#include "run/meter_line.h"
#include "run/simulator.h"
#include "run/stop_signal.h"
#include "serial_port.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/output_files.h"
#include "shared/timeout_advice.h"

namespace bench_host {

namespace {

using Clock = SPModbus::Clock;

constexpr int kSimulatorStartTimeoutMs = 10000;
constexpr auto kSimulatorEndGrace = std::chrono::milliseconds(2000);

// After each wait on the line: throws RuntimeFailure when the simulator behind
// the line ended.
void watch_simulator(SimulatorProcess& simulator, const std::string& port, long received) {
  // Bytes from the line say the simulator is there; it is looked after when
  // the line is quiet or fails, not at every byte.
  if (received > 0) return;
  simulator.drain_output();
  // A simulator that died closes the line; it may not be reaped yet when the
  // line fails, so it gets a moment to say how it ended.
  const auto grace = received < 0 ? kSimulatorEndGrace : std::chrono::milliseconds(0);
  if (!simulator.running() || (received < 0 && simulator.ended_within(grace)))
    throw RuntimeFailure(port + ": the simulator " + simulator.end_reason());
}

// 0 when every round that ended completed; a round cut short by a stop request
// is no failure, but a run that completed no round at all is, whether the stop
// came during its first round or before it began.
int run_exit_status(const BenchController& controller, bool stopped) {
  if (controller.rounds_completed() == 0 &&
      (controller.rounds_ended() > 0 || controller.interrupted() || stopped))
    return kExitNoRoundCompleted;
  if (controller.rounds_failed() > 0) return kExitSomeRoundsFailed;
  return kExitOk;
}

std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

// The one meter, as the poller sees it and as its controller shows it.
class MeterView final : public PolledMeter, public PollerObserver {
 public:
  MeterView(BenchController& controller, ORNSPDevice& device, HistoryStore* history,
            const std::string& port, const std::vector<std::string>& queries)
      : controller_(controller),
        device_(device),
        master_(dynamic_cast<SPModbus&>(device)),
        history_(history),
        port_(port),
        queries_(queries) {}

  SPModbus& master() override { return master_; }
  void start_round() override { device_.RefreshStatus(); }
  // A round ends when its record is published or when the master has no
  // request outstanding any more (a link fault ended it). It is never cut
  // short by the interval: a slow line or a time-out delays the next round.
  bool round_done() const override { return controller_.published(); }

  bool stop_requested() override { return bench_host::stop_requested(); }
  void round_begins(std::size_t, int cycle) override { controller_.begin_round(cycle); }
  void round_ends(std::size_t, const RoundEnd& end, const std::string& line_reason) override {
    if (end.line_lost) controller_.fail_round("link_down", line_reason);
    controller_.query(device_, queries_);
    controller_.end_round();
  }
  void round_interrupted(std::size_t) override { controller_.interrupt_round(); }
  void line_down(const std::string& reason, Clock::duration retry) override {
    began_ = local_time_now_ms();
    cause_ = reason;
    controller_.note(port_ + ": the link went down: " + reason + "; opening it again in " +
                     seconds_text(retry));
  }
  void line_still_down(const std::string& reason, Clock::duration retry) override {
    controller_.note(port_ + ": still down: " + reason + "; next try in " + seconds_text(retry));
  }
  void line_back(Clock::duration down_for, const std::vector<int>& missed) override {
    controller_.note(port_ + ": the link is back after " + seconds_text(down_for) + ", " +
                     std::to_string(missed.front()) + " round(s) missed");
    record_outage(missed.front());
  }

  void record_outage(int missed) {
    if (history_ == nullptr || !history_->recording_run()) return;
    history_->record_outage(OutageRow{0, began_, local_time_now_ms(), cause_, missed, {}});
  }

 private:
  BenchController& controller_;
  ORNSPDevice& device_;
  SPModbus& master_;
  HistoryStore* history_;
  const std::string& port_;
  const std::vector<std::string>& queries_;
  std::string began_;
  std::string cause_;
};

}  // namespace

void refuse_trace_over_outputs(const RunOptions& options) {
  if (!options.trace || options.trace->empty()) return;
  refuse_same_file(*options.trace, options.history_path, "--trace must not be the --history file");
  refuse_same_file(*options.trace, options.events_path, "--trace must not be the --events file");
}

int run_command(RunOptions options) {
  if (options.simulate == !options.port.empty())
    throw InputError("run: give exactly one of --port DEVICE and --simulate [SCENARIO]");
  refuse_same_file(options.events_path, options.history_path,
                   "--events must not be the --history file");
  refuse_trace_over_outputs(options);

  check_query_names(options.queries);
  refuse_to_replace(options.events_path, options.force);

  DeviceStart start(options.device, options.plugin_output, options.events_path == "-");
  PluginOutput& plugin_output = start.plugin_output();
  const std::shared_ptr<BenchController>& controller = start.controller();
  DeviceSession& session = start.session();
  ORNSPDevice& device = session.device();
  auto* master = dynamic_cast<SPModbus*>(&device);
  if (master == nullptr)
    throw InputError(session.plugin_path() + ": the plug-in's device is not a Modbus master");

  std::unique_ptr<SimulatorProcess> simulator;
  std::string port = options.port;
  if (options.simulate) {
    std::vector<std::string> arguments{"--pty"};
    if (!options.scenario.empty())
      arguments.insert(arguments.end(), {"--scenario", options.scenario});
    if (options.pace) arguments.emplace_back("--pace");
    arguments.insert(arguments.end(), {"--slave", std::to_string(master->slave_address()), "--baud",
                                       std::to_string(device.baud_rate), "--parity",
                                       serial_port::parity_word(device.parity), "--stop-bits",
                                       std::to_string(device.stop_bits)});
    simulator = std::make_unique<SimulatorProcess>(program_directory() + "/pmx-meter-sim",
                                                   arguments, kSimulatorStartTimeoutMs);
    port = simulator->pty_path();
  }

  // The meter's master reaches the line through the bus, as every master of
  // a site does.
  device.port_name = port;
  const std::optional<Rs485Request> rs485 = rs485_for_port(options.rs485, "--rs485", port);
  std::unique_ptr<LineTrace> trace;
  if (options.trace) trace = std::make_unique<LineTrace>(*options.trace);
  ModbusBus bus(traced(make_line(port, device, rs485), trace.get()));
  bus.observe_frames(trace.get());
  bus.set_line_speed(device.baud_rate, device.parity, device.stop_bits);
  bus.attach(*master);
  // With --reconnect the run starts with the link down when the port cannot be
  // opened yet (an adapter not plugged in, a gateway still starting); a
  // malformed gateway address stays bad input.
  std::optional<std::string> down_from_start;
  std::string address_error;
  if (!device.OpenPort()) {
    // A port that refuses the RS-485 mode will refuse it again.
    if (bus.line().mode_refused()) throw InputError(device.port_error());
    if (options.reconnect != true ||
        (is_gateway_address(port) && !gateway_address_valid(port, address_error)))
      throw InputError(port_open_failure(port, device.port_error()));
    down_from_start = "cannot open the port: " + device.port_error();
  }
  refuse_unless_history(options.history_path);
  start.begin_output();
  start.note_lint_findings(options.device);
  const char* line_kind = !simulator     ? ""
                          : options.pace ? " (pmx-meter-sim, paced)"
                                         : " (pmx-meter-sim)";
  if (is_gateway_address(port)) {
    // The gateway's serial side has its own speed and framing.
    controller->note("polling " + port +
                     (is_modbus_tcp_address(port) ? " (Modbus TCP)" : " (RTU over TCP)") +
                     ", slave " + std::to_string(master->slave_address()));
  } else {
    controller->note("polling " + port + line_kind + " at " + std::to_string(device.baud_rate) +
                     " baud, parity " + serial_port::parity_word(device.parity) + ", " +
                     std::to_string(device.stop_bits) + " stop bit(s), slave " +
                     std::to_string(master->slave_address()) + rs485_note(bus.line()));
  }
  struct PortCloser {
    ORNSPDevice& device;
    ~PortCloser() { device.ClosePort(); }
  } closer{device};

  // Created only now that the device and the line are good, so that bad input
  // leaves no history or event file behind.
  std::optional<HistoryStore> history;
  if (!options.history_path.empty()) {
    history.emplace(HistoryStore::open_for_append(options.history_path));
    if (history->migrated())
      controller->note(options.history_path + ": brought the history from schema version " +
                       std::to_string(history->found_version()) + " to " +
                       std::to_string(kHistorySchemaVersion));
    history->begin_run(local_time_now_ms(), port, configured_limits_json(session));
  }
  std::unique_ptr<EventSink> events;
  if (!options.events_path.empty())
    events = EventSink::open(options.events_path, plugin_output.owned_stdout());
  controller->set_history(history ? &*history : nullptr);
  controller->set_events(events.get());

  // The summary closes every run that polled, however it ends; advice on the
  // time-out, when what the line did calls for it, comes just before.
  struct Summary {
    BenchController& controller;
    const ModbusBus& bus;
    const SPModbus& master;
    ~Summary() {
      const BusLedger* ledger = bus.ledger(master);
      if (ledger != nullptr)
        if (const auto advice =
                ledger_timeout_advice(*ledger, bus.character_time(), master.response_timeout()))
          controller.note("pmx-host: advice: " + *advice);
      controller.note("pmx-host: " + controller.summary());
    }
  } summary{*controller, bus, *master};

  if (simulator)
    bus.set_wait_observer([&](long received) { watch_simulator(*simulator, port, received); });
  PollerSettings settings;
  settings.rounds = options.rounds;
  settings.interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.interval_seconds));
  settings.reconnect = options.reconnect.value_or(options.rounds == 0);
  MeterView view(*controller, device, history ? &*history : nullptr, port, options.queries);
  Poller poller(bus, {&view}, settings, view);
  // An outage still going is stored as it stands, however the run ends.
  struct OutageFinish {
    Poller& poller;
    MeterView& view;
    ~OutageFinish() {
      const std::vector<int> missed = poller.missed_in_outage();
      if (poller.finish()) view.record_outage(missed.front());
    }
  } finish_outage{poller, view};
  try {
    if (down_from_start) poller.start_down(*down_from_start);
    poller.run();
  } catch (const LineFailed& failure) {
    throw LinkLost(port, failure.what());
  }
  const std::vector<int> missed = poller.missed_in_outage();
  if (poller.finish()) view.record_outage(missed.front());
  if (poller.outages() > 0)
    controller->add_to_summary("link down " + std::to_string(poller.outages()) + " time(s) for " +
                               seconds_text(poller.time_down()) + " in all, " +
                               std::to_string(poller.rounds_missed(0)) + " round(s) missed");
  return run_exit_status(*controller, stop_requested());
}

}  // namespace bench_host
