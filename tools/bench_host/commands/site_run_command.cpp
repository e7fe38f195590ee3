// pmx-host run --site: every meter of a site on one line, each its own device.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "commands/command_checks.h"
#include "commands/commands.h"
#include "commands/device_start.h"
#include "history/history_store.h"
#include "host/spmodbus.h"
#include "modbus_bus.h"
#include "run/bench_controller.h"
#include "run/configured_limits.h"
#include "run/link_keeper.h"
#include "run/meter_line.h"
#include "run/meter_standing.h"
#include "run/simulator.h"
#include "run/stop_signal.h"
#include "session/device_session.h"
#include "session/plugin_loader.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"
#include "shared/output_files.h"
#include "site/site_file.h"

namespace bench_host {

namespace {

using Clock = SPModbus::Clock;

// The probe asks for what every round asks first: the 4 registers at 7.
constexpr int kProbeFirst = 7;
constexpr int kProbeCount = 4;
constexpr int kSimulatorStartTimeoutMs = 10000;

// The CPU this process has used, user and system: what the host costs per
// transaction, the simulator (another process) apart.
double process_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string seconds_text(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

std::string milliseconds_text(std::chrono::microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// One meter of the site: its device and all that belongs to it alone.
struct MeterRun {
  const SiteMeter* meter = nullptr;
  std::shared_ptr<BenchController> controller;
  std::unique_ptr<DeviceSession> session;
  SPModbus* master = nullptr;
  BusProbe probe;
  std::optional<MeterStanding> standing;
  std::optional<HistoryStore> history;
  std::string offline_began;
  std::string offline_reason;
  int skipped_this_period = 0;
  int missed_while_down = 0;  // rounds lost to the line in its current outage

  ORNSPDevice& device() { return session->device(); }
};

Json::Value meter_event(const char* name, const MeterRun& run) {
  Json::Value e(Json::objectValue);
  e["event"] = name;
  e["meter"] = run.meter->name;
  e["host_time"] = local_time_now_ms();
  return e;
}

// "ledger: 15 requests, 15 replies, faults none; response p50 21.3 ms, p95 ...".
std::string ledger_text(const MeterRun& run, const ModbusBus& bus, Clock::time_point now) {
  const BusLedger& device = *bus.ledger(*run.master);
  const BusLedger& probe = *bus.ledger(run.probe);
  std::string faults;
  for (const auto& [kind, count] : run.controller->link_error_counts())
    faults += (faults.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  const ResponseTimes& times = device.response_times;
  std::string text = "ledger: " + std::to_string(device.requests) + " requests, " +
                     std::to_string(device.replies) + " replies, faults " +
                     (faults.empty() ? "none" : faults);
  if (times.count() > 0)
    text += "; response p50 " + milliseconds_text(times.percentile(0.5)) + ", p95 " +
            milliseconds_text(times.percentile(0.95)) + ", max " +
            milliseconds_text(times.longest());
  const MeterStanding& standing = *run.standing;
  if (standing.times_offline() > 0)
    text += "; offline " + std::to_string(standing.times_offline()) + " time(s) for " +
            seconds_text(standing.time_offline(now)) + ", " +
            std::to_string(standing.rounds_skipped()) + " round(s) skipped, " +
            std::to_string(probe.requests) + " probe(s), " + std::to_string(probe.replies) +
            " answered";
  return text;
}

Json::Value ledger_event(const MeterRun& run, const ModbusBus& bus, Clock::time_point now) {
  const BusLedger& device = *bus.ledger(*run.master);
  const BusLedger& probe = *bus.ledger(run.probe);
  Json::Value e = meter_event("ledger", run);
  e["requests"] = static_cast<Json::Int64>(device.requests);
  e["replies"] = static_cast<Json::Int64>(device.replies);
  Json::Value faults(Json::objectValue);
  for (const auto& [kind, count] : run.controller->link_error_counts()) faults[kind] = count;
  e["faults"] = faults;
  const auto ms = [](std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1000; };
  // Nothing answered: no response times, rather than times of 0.
  if (device.response_times.count() > 0) {
    e["response_p50_ms"] = ms(device.response_times.percentile(0.5));
    e["response_p95_ms"] = ms(device.response_times.percentile(0.95));
    e["response_max_ms"] = ms(device.response_times.longest());
  }
  e["offline_s"] = std::chrono::duration<double>(run.standing->time_offline(now)).count();
  e["probes"] = static_cast<Json::Int64>(probe.requests);
  e["probes_answered"] = static_cast<Json::Int64>(probe.replies);
  return e;
}

// The ledger as the history keeps it.
LedgerRow ledger_row(const MeterRun& run, const ModbusBus& bus, Clock::time_point now,
                     std::optional<int64_t> bus_id) {
  const BusLedger& device = *bus.ledger(*run.master);
  const BusLedger& probe = *bus.ledger(run.probe);
  LedgerRow row;
  row.bus_id = bus_id;
  row.ended = local_time_now_ms();
  row.requests = device.requests;
  row.replies = device.replies;
  for (const auto& [kind, count] : run.controller->link_error_counts())
    row.faults.emplace_back(kind, count);
  if (device.response_times.count() > 0) {
    const auto ms = [](std::chrono::microseconds t) {
      return static_cast<double>(t.count()) / 1000;
    };
    row.response_p50_ms = ms(device.response_times.percentile(0.5));
    row.response_p95_ms = ms(device.response_times.percentile(0.95));
    row.response_max_ms = ms(device.response_times.longest());
  }
  row.times_offline = run.standing->times_offline();
  row.offline_s = std::chrono::duration<double>(run.standing->time_offline(now)).count();
  row.rounds_skipped = run.standing->rounds_skipped();
  row.probes = probe.requests;
  row.probes_answered = probe.replies;
  return row;
}

}  // namespace

int run_site_command(RunOptions options) {
  if (options.simulate && !options.port.empty())
    throw InputError("run: give at most one of --port DEVICE and --simulate with --site");
  refuse_same_file(options.events_path, options.history_path,
                   "--events must not be the --history file");
  refuse_trace_over_outputs(options);
  const Site site = read_site_file(options.site_path);
  std::string port = options.port.empty() ? site.port : options.port;
  if (!options.simulate && port.empty())
    throw InputError(site.path + ": \"port\": no port given; name one here or with --port");
  const double interval_seconds = options.interval_given
                                      ? options.interval_seconds
                                      : site.interval_seconds.value_or(options.interval_seconds);
  check_query_names(options.queries);
  refuse_to_replace(options.events_path, options.force);

  install_stop_handlers();
  PluginOutput plugin_output(options.plugin_output, options.events_path == "-");

  // The settings steps, one after another, each in its meter's folder.
  std::vector<std::unique_ptr<MeterRun>> runs;
  std::vector<MeterLine> lines;
  std::vector<DeviceOptions> devices;
  for (const SiteMeter& meter : site.meters) {
    auto run = std::make_unique<MeterRun>();
    run->meter = &meter;
    run->controller = std::make_shared<BenchController>(stderr);
    run->controller->set_meter_name(meter.name);
    DeviceOptions device;
    device.settings_path = meter.settings_path;
    device.plugin_path = options.device.plugin_path;
    device.data_id = meter.data_id;
    device.host_tables_path = meter.host_tables_path;
    device.workdir = meter.workdir;
    run->session = std::make_unique<DeviceSession>(device, run->controller);
    run->session->require_init_success();
    run->controller->set_alarm_catalog(alarm_catalog_of(*run->session));
    devices.push_back(device);
    run->master = dynamic_cast<SPModbus*>(&run->device());
    if (run->master == nullptr)
      throw InputError(run->session->plugin_path() +
                       ": the plug-in's device is not a Modbus master");
    if (!run->probe.configure(run->session->settings()))
      throw InputError(meter.settings_path + ": the probe refused the transport settings");
    run->standing.emplace(site.offline_after, seconds(site.backoff_first_seconds),
                          seconds(site.backoff_max_seconds), site.meters.size() > 1);
    ORNSPDevice& d = run->device();
    lines.push_back({meter.name, run->master->slave_address(), d.baud_rate, d.parity, d.stop_bits});
    runs.push_back(std::move(run));
  }
  check_site_lines(site, lines);
  ORNSPDevice& first = runs.front()->device();
  BenchController& lead = *runs.front()->controller;

  std::unique_ptr<SimulatorProcess> simulator;
  if (options.simulate) {
    simulator = std::make_unique<SimulatorProcess>(
        program_directory() + "/pmx-meter-sim", site_simulator_arguments(site, lines, options.pace),
        kSimulatorStartTimeoutMs);
    port = simulator->pty_path();
  }

  std::unique_ptr<LineTrace> trace;
  if (options.trace) trace = std::make_unique<LineTrace>(*options.trace);
  ModbusBus bus(traced(make_line(port, first), runs.front()->master->frame_silence(), trace.get()));
  bus.set_line_speed(first.baud_rate, first.parity, first.stop_bits);
  for (auto& run : runs) {
    run->device().port_name = port;
    bus.attach(*run->master);
    bus.attach(run->probe);
  }
  // With --reconnect the run starts with the line down when the port cannot
  // be opened yet; a malformed gateway address stays bad input.
  const bool reconnect = options.reconnect.value_or(options.rounds == 0);
  std::optional<LinkLost> down_from_start;
  std::string address_error;
  if (!first.OpenPort()) {
    if (options.reconnect != true ||
        (is_gateway_address(port) && !gateway_address_valid(port, address_error)))
      throw InputError(port_open_failure(port, first.port_error()));
    down_from_start.emplace(port, "cannot open the port: " + first.port_error());
  }
  // Only input that passed opens the log and is warned about.
  refuse_unless_history(options.history_path);
  plugin_output.settle();
  lead.note("plug-in output: " + plugin_output.description());
  for (std::size_t i = 0; i < runs.size(); ++i)
    note_lint_findings(*runs[i]->controller, *runs[i]->session, devices[i],
                       runs[i]->meter->name + ": ");
  std::string meters_text;
  for (const auto& run : runs)
    meters_text += (meters_text.empty() ? "" : ", ") + run->meter->name + " (slave " +
                   std::to_string(run->master->slave_address()) + ")";
  const char* line_kind = !simulator     ? ""
                          : options.pace ? " (pmx-meter-sim, paced)"
                                         : " (pmx-meter-sim)";
  if (is_gateway_address(port))
    lead.note("polling " + port + " (RTU over TCP): " + meters_text);
  else
    lead.note("polling " + port + line_kind + " at " + std::to_string(first.baud_rate) +
              " baud, parity " + parity_word(first.parity) + ", " +
              std::to_string(first.stop_bits) + " stop bit(s): " + meters_text);
  struct PortCloser {
    ORNSPDevice& device;
    ~PortCloser() { device.ClosePort(); }
  } closer{first};

  // Made only now that every device and the line are good: bad input leaves
  // no history or event file behind.
  // Every meter keeps its rows in the one file, under its name.
  if (!options.history_path.empty()) {
    for (auto& run : runs) {
      run->history.emplace(HistoryStore::open_for_append(options.history_path));
      if (run->history->migrated())
        lead.note(options.history_path + ": brought the history from schema version " +
                  std::to_string(run->history->found_version()) + " to " +
                  std::to_string(kHistorySchemaVersion));
      run->history->begin_run(local_time_now_ms(), port, configured_limits_json(*run->session),
                              run->meter->name);
    }
  }
  std::unique_ptr<EventSink> events;
  if (!options.events_path.empty())
    events = EventSink::open(options.events_path, plugin_output.owned_stdout());
  for (auto& run : runs) {
    run->controller->set_history(run->history ? &*run->history : nullptr);
    run->controller->set_events(events.get());
  }
  const auto emit = [&](const Json::Value& e) {
    if (events) events->write(e);
  };

  if (simulator)
    bus.set_wait_observer([&](long received) {
      // Bytes from the line say the simulator is there.
      if (received > 0) return;
      simulator->drain_output();
      if (!simulator->running())
        throw RuntimeFailure(port + ": the simulator " + simulator->end_reason());
    });

  // Each meter's summary and ledger, and the bus's, close every run that
  // polled, however it ends.
  // The line is kept by the first meter's device: its port is the line. While
  // it is down every meter's round fails as link_down, and the outage is
  // stored in each meter's run with the rounds it cost that meter.
  LinkKeeper keeper(first, *runs.front()->controller, nullptr, port, reconnect);
  std::string line_down_began;
  std::string line_down_reason;
  const auto line_lost = [&](const LinkLost& failure) {
    const bool was_up = keeper.up();
    keeper.lost(failure);
    if (!was_up) return;
    line_down_began = local_time_now_ms();
    line_down_reason = failure.reason();
    for (auto& run : runs) run->missed_while_down = 0;
  };
  const std::function<void()> line_back = [&] {
    for (auto& run : runs) {
      if (!run->history || !run->history->recording_run()) continue;
      run->history->record_outage(OutageRow{
          0, line_down_began, local_time_now_ms(), line_down_reason, run->missed_while_down, {}});
    }
  };
  // A meter's round while the line is down. The first meter's goes through
  // the keeper, which counts the rounds missed for its notes.
  const auto miss_round = [&](MeterRun& run, int cycle) {
    run.controller->begin_round(cycle);
    if (&run == runs.front().get())
      keeper.miss_round();
    else
      run.controller->fail_round("link_down", line_down_reason);
    run.controller->end_round();
    ++run.missed_while_down;
  };

  struct Summary {
    std::vector<std::unique_ptr<MeterRun>>& runs;
    ModbusBus& bus;
    const std::string& port;
    const std::function<void(const Json::Value&)>& emit;
    LinkKeeper& keeper;
    const std::function<void()>& line_back;
    ~Summary() {
      const Clock::time_point now = Clock::now();
      // An outage still going is stored as it stands.
      if (!keeper.up()) {
        try {
          line_back();
        } catch (const std::exception& e) {
          runs.front()->controller->note(std::string("warning: ") + e.what());
        }
        keeper.finish();
      }
      const double utilisation = bus.utilisation();
      // The line first, so that each meter's stored ledger can name it.
      std::optional<int64_t> bus_id;
      MeterRun& lead = *runs.front();
      if (lead.history && lead.history->recording_run()) {
        try {
          bus_id = lead.history->record_bus(BusRow{0, local_time_now_ms(), port, utilisation});
        } catch (const std::exception& e) {
          lead.controller->note(std::string("warning: ") + e.what());
        }
      }
      for (auto& run : runs) {
        try {
          if (!run->standing->online()) close_offline(*run);
          emit(ledger_event(*run, bus, now));
        } catch (const std::exception&) {
          // The run is ending; the summary lines below still say it all.
        }
        if (run->history && run->history->recording_run()) {
          try {
            run->history->record_ledger(ledger_row(*run, bus, now, bus_id));
          } catch (const std::exception& e) {
            run->controller->note(std::string("warning: ") + e.what());
          }
        }
        run->controller->add_to_summary(ledger_text(*run, bus, now));
        run->controller->note("pmx-host: " + run->meter->name + ": " + run->controller->summary());
      }
      char text[64];
      std::snprintf(text, sizeof text, "%.1f %%", 100 * utilisation);
      try {
        Json::Value e(Json::objectValue);
        e["event"] = "bus";
        e["host_time"] = local_time_now_ms();
        e["port"] = port;
        e["meters"] = static_cast<Json::UInt64>(runs.size());
        e["utilisation"] = utilisation;
        e["host_cpu_s"] = process_cpu_seconds();
        emit(e);
      } catch (const std::exception&) {
        // As for the ledgers: the line below still says it.
      }
      // More than the line can carry: bytes came faster than its speed allows
      // (a pseudo-terminal with an unpaced simulator), so the figures that
      // assume that speed say nothing about a real line.
      if (utilisation > 1.0)
        std::snprintf(text, sizeof text, "%.1f %% (faster than the line's speed)",
                      100 * utilisation);
      lead.controller->note("pmx-host: bus: utilisation " + std::string(text) +
                            (keeper.outages() > 0 ? "; " + keeper.summary() : ""));
    }
    // An offline period is stored as an outage of the meter's own run.
    static void close_offline(MeterRun& run) {
      if (!run.history || !run.history->recording_run()) return;
      OutageRow outage;
      outage.began = run.offline_began;
      outage.ended = local_time_now_ms();
      outage.reason = run.offline_reason;
      outage.rounds_missed = run.skipped_this_period;
      run.history->record_outage(outage);
    }
  };
  const std::function<void(const Json::Value&)> emit_fn = emit;
  Summary summary{runs, bus, port, emit_fn, keeper, line_back};
  if (down_from_start) line_lost(*down_from_start);

  const Clock::duration interval = seconds(interval_seconds);
  auto next_start = Clock::now();
  bool stopped = false;
  for (int cycle = 1; options.rounds == 0 || cycle <= options.rounds; ++cycle) {
    bool missed = false;
    for (auto& run_ptr : runs) {
      MeterRun& run = *run_ptr;
      MeterStanding& standing = *run.standing;
      if (stop_requested()) break;
      if (!keeper.up() && keeper.restore()) line_back();
      if (!keeper.up()) {
        // An offline meter's round is skipped as ever; the others' are lost.
        if (!standing.online()) {
          standing.skip_round();
          ++run.skipped_this_period;
        } else {
          miss_round(run, cycle);
        }
        missed = true;
        continue;
      }
      if (!standing.online()) {
        if (!standing.probe_due(Clock::now())) {
          standing.skip_round();
          ++run.skipped_this_period;
          continue;
        }
        const ModbusBus::End end = bus.transact(
            run.probe, [&] { run.probe.read(kProbeFirst, kProbeCount); }, Clock::time_point::max(),
            [] { return stop_requested(); });
        if (end == ModbusBus::End::line_failed) {
          // The probe is due again once the line is back.
          line_lost(LinkLost(port, bus.line().failure()));
          standing.skip_round();
          ++run.skipped_this_period;
          continue;
        }
        if (stop_requested()) break;
        const Clock::time_point now = Clock::now();
        const bool back = standing.probe_ended(run.probe.answered(), now);
        Json::Value e = meter_event(back ? "online" : "probe", run);
        e["answered"] = back;
        if (back) {
          e["offline_s"] = std::chrono::duration<double>(standing.this_period(now)).count();
          run.controller->note(local_time_now_ms() + " " + run.meter->name +
                               ": answered the probe; back in the cycle after " +
                               seconds_text(standing.this_period(now)) + " offline");
          Summary::close_offline(run);
        } else {
          e["next_probe_s"] = std::chrono::duration<double>(standing.backoff()).count();
          run.controller->note(local_time_now_ms() + " " + run.meter->name +
                               ": no answer to the probe; the next in " +
                               seconds_text(standing.backoff()));
          standing.skip_round();
          ++run.skipped_this_period;
        }
        emit(e);
        if (!back) continue;
      }
      run.controller->begin_round(cycle);
      const ModbusBus::End end = bus.transact(
          *run.master, [&] { run.device().RefreshStatus(); }, Clock::time_point::max(),
          [&] { return run.controller->published() || stop_requested(); });
      if (end == ModbusBus::End::line_failed) {
        // The line, not the meter, failed: the round is lost to the outage
        // and does not count towards taking the meter offline.
        line_lost(LinkLost(port, bus.line().failure()));
        run.controller->fail_round("link_down", line_down_reason);
        run.controller->end_round();
        ++run.missed_while_down;
        missed = true;
        continue;
      }
      if (stop_requested()) {
        run.controller->interrupt_round();
        break;
      }
      run.controller->query(run.device(), options.queries);
      const bool completed = run.controller->published();
      run.controller->end_round();
      const Clock::time_point now = Clock::now();
      if (standing.round_ended(completed, now)) {
        run.offline_began = local_time_now_ms();
        run.offline_reason =
            "offline: " + std::to_string(standing.failed_in_row()) + " failed rounds in a row";
        run.skipped_this_period = 0;
        run.controller->note(local_time_now_ms() + " " + run.meter->name + ": offline after " +
                             std::to_string(standing.failed_in_row()) +
                             " failed rounds in a row; skipped from now, probed in " +
                             seconds_text(standing.backoff()));
        Json::Value e = meter_event("offline", run);
        e["failed_rounds"] = standing.failed_in_row();
        e["next_probe_s"] = std::chrono::duration<double>(standing.backoff()).count();
        emit(e);
      }
    }
    if (stop_requested()) {
      stopped = true;
      break;
    }
    if (options.rounds != 0 && cycle == options.rounds) break;

    next_start += interval;
    if (next_start < Clock::now()) next_start = Clock::now();
    // A cycle missed while the line is down takes as long as a response
    // time-out, so that even --interval 0 counts missed rounds at a sane pace.
    if (missed)
      next_start = std::max(next_start, Clock::now() + runs.front()->master->response_timeout());
    // With every meter offline a cycle takes no time: the next one waits for
    // the first probe due.
    if (std::none_of(runs.begin(), runs.end(),
                     [](const auto& run) { return run->standing->online(); })) {
      Clock::time_point probe = Clock::time_point::max();
      for (const auto& run : runs) probe = std::min(probe, run->standing->next_probe());
      next_start = std::max(next_start, probe);
    }
    // Between cycles the line is still read: what arrives now has no request
    // behind it, and the master that had the line last reports it.
    while (Clock::now() < next_start && !stop_requested()) {
      if (!keeper.up()) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(next_start - Clock::now(), std::chrono::milliseconds(100)));
        continue;
      }
      if (bus.turn(next_start) < 0) line_lost(LinkLost(port, bus.line().failure()));
    }
  }

  // 0 when every round of every meter that ended completed; 4 when none did.
  int completed = 0;
  int failed = 0;
  bool interrupted = false;
  for (const auto& run : runs) {
    completed += run->controller->rounds_completed();
    failed += run->controller->rounds_failed() + run->standing->rounds_skipped();
    interrupted = interrupted || run->controller->interrupted();
  }
  if (completed == 0 && (failed > 0 || interrupted || stopped)) return kExitNoRoundCompleted;
  if (failed > 0) return kExitSomeRoundsFailed;
  return kExitOk;
}

}  // namespace bench_host
