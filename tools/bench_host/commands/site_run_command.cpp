// pmx-host run --site: every meter of a site on one line, each its own device.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "commands/command_checks.h"
#include "commands/commands.h"
#include "commands/device_start.h"
#include "history/history_store.h"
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
#include "session/device_session.h"
#include "session/plugin_loader.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/event_sink.h"
#include "shared/output_files.h"
#include "shared/timeout_advice.h"
#include "site/site_file.h"

namespace bench_host {

namespace {

using Clock = SPModbus::Clock;

// The probe asks for what every round asks first: the 4 registers at 7.
constexpr int kProbeFirst = 7;
// With kProbeFirst at 7 this covers registers 7 to 10.
constexpr int kProbeCount = 4;
constexpr int kSimulatorStartTimeoutMs = 10000;

// The CPU this process has used, user and system: what the host costs per
// transaction, the simulator (another process) apart.
double process_cpu_seconds() {
  // RUSAGE_SELF counts all threads of this process and no child process. A failed call gives 0, so
  // the figure is then missing from the event only in value, not as a field.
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
  // Microseconds in, one decimal of a millisecond out: 12345 becomes "12.3 ms".
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

Clock::duration seconds(double value) {
  // A floating-point duration does not convert to clock ticks by itself; the cast drops what is
  // finer than one tick.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// One meter of the site: its device and all that belongs to it alone.
struct MeterRun final : PolledMeter {
  // Points into the Site read by run_site_command(), which has to outlive this object.
  const SiteMeter* meter = nullptr;
  // Shared with the DeviceSession below. Being declared earlier, it is released after the session.
  std::shared_ptr<BenchController> controller;
  std::unique_ptr<DeviceSession> session;
  // Not owned: the session's own device seen as a Modbus master. It is null until
  // run_site_command() sets it, and master() follows it without a test.
  SPModbus* master_ = nullptr;
  // Stays empty without --history, so each use tests it first.
  std::optional<HistoryStore> history;
  // This and the reason are set when the meter goes offline and read by close_offline() when the
  // period ends.
  std::string offline_began;
  std::string offline_reason;

  ORNSPDevice& device() { return session->device(); }
  SPModbus& master() override { return *master_; }
  void start_round() override { device().RefreshStatus(); }
  bool round_done() const override { return controller->published(); }
};

// The fields every event about a meter starts with; the callers add their own to the object
// returned.
Json::Value meter_event(const char* name, const MeterRun& run) {
  Json::Value e(Json::objectValue);
  e["event"] = name;
  e["meter"] = run.meter->name;
  e["host_time"] = local_time_now_ms();
  return e;
}

// The replies by kind, as the ledger keeps them: data first, then refusals.
std::vector<std::pair<std::string, long>> replies_by_kind(const MeterLedger& ledger) {
  // "data" is listed even when it is 0, the other kinds only when they occurred. With 12 data
  // replies and 3 exceptions the result is data 12, exception 3, without bad_length.
  std::vector<std::pair<std::string, long>> kinds{{"data", ledger.data_replies}};
  if (ledger.bad_length_replies > 0) kinds.emplace_back("bad_length", ledger.bad_length_replies);
  if (ledger.exception_replies > 0) kinds.emplace_back("exception", ledger.exception_replies);
  return kinds;
}

// "ledger: 15 requests, 15 replies (3 exception), faults none; response p50 ...".
std::string ledger_text(const MeterRun& run, const Poller& poller, std::size_t index,
                        Clock::time_point now) {
  // Two sources meet in this text: requests, replies and times come from the poller's ledger, the
  // faults from the link errors that the meter's controller counted.
  const MeterLedger ledger = poller.ledger(index);
  std::string faults;
  for (const auto& [kind, count] : run.controller->link_error_counts())
    faults += (faults.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  std::string refusals;
  // Data replies are the normal case and already part of the total, so the brackets list the
  // others only and vanish when there are none.
  for (const auto& [kind, count] : replies_by_kind(ledger))
    if (kind != "data")
      refusals += (refusals.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  const ResponseTimes& times = ledger.device->response_times;
  std::string text = "ledger: " + std::to_string(ledger.device->requests) + " requests, " +
                     std::to_string(ledger.answers()) + " replies" +
                     (refusals.empty() ? "" : " (" + refusals + ")") + ", faults " +
                     (faults.empty() ? "none" : faults);
  // Without a single reply there is nothing to take a percentile of, and the part is left out.
  if (times.count() > 0)
    text += "; response p50 " + milliseconds_text(times.percentile(0.5)) + ", p95 " +
            milliseconds_text(times.percentile(0.95)) + ", max " +
            milliseconds_text(times.longest());
  const MeterStanding& standing = poller.standing(index);
  // A meter that was never offline gets the short line. The caller passes the same now for every
  // meter, so their offline times are measured up to one moment.
  if (standing.times_offline() > 0)
    text += "; offline " + std::to_string(standing.times_offline()) + " time(s) for " +
            seconds_text(standing.time_offline(now)) + ", " +
            std::to_string(standing.rounds_skipped()) + " round(s) skipped, " +
            std::to_string(ledger.probe->requests) + " probe(s), " +
            std::to_string(ledger.probes_answered) + " answered";
  return text;
}

Json::Value ledger_event(const MeterRun& run, const Poller& poller, std::size_t index,
                         Clock::time_point now) {
  const MeterLedger ledger = poller.ledger(index);
  Json::Value e = meter_event("ledger", run);
  e["requests"] = static_cast<Json::Int64>(ledger.device->requests);
  e["replies"] = static_cast<Json::Int64>(ledger.answers());
  // Made an object from the start, so that it is written as {} and not as null when nothing is put
  // in; the same goes for the faults.
  Json::Value by_kind(Json::objectValue);
  for (const auto& [kind, count] : replies_by_kind(ledger))
    by_kind[kind] = static_cast<Json::Int64>(count);
  e["replies_by_kind"] = by_kind;
  Json::Value faults(Json::objectValue);
  for (const auto& [kind, count] : run.controller->link_error_counts()) faults[kind] = count;
  e["faults"] = faults;
  // Converted to double before the division, which keeps the fraction: 12345 microseconds give
  // 12.345.
  const auto ms = [](std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1000; };
  const ResponseTimes& times = ledger.device->response_times;
  // Nothing answered: no response times, rather than times of 0.
  if (times.count() > 0) {
    e["response_p50_ms"] = ms(times.percentile(0.5));
    e["response_p95_ms"] = ms(times.percentile(0.95));
    e["response_max_ms"] = ms(times.longest());
  }
  e["offline_s"] = std::chrono::duration<double>(poller.standing(index).time_offline(now)).count();
  e["probes"] = static_cast<Json::Int64>(ledger.probe->requests);
  e["probes_answered"] = static_cast<Json::Int64>(ledger.probes_answered);
  return e;
}

// The ledger as the history keeps it.
LedgerRow ledger_row(MeterRun& run, const Poller& poller, std::size_t index, Clock::time_point now,
                     std::optional<int64_t> bus_id, std::chrono::nanoseconds character_time) {
  const MeterLedger ledger = poller.ledger(index);
  const MeterStanding& standing = poller.standing(index);
  LedgerRow row;
  // Empty when the row for the bus was not stored; the ledger is kept all the same, only without
  // naming its bus.
  row.bus_id = bus_id;
  row.ended = local_time_now_ms();
  row.requests = ledger.device->requests;
  row.replies = ledger.answers();
  row.replies_by_kind = replies_by_kind(ledger);
  for (const auto& [kind, count] : run.controller->link_error_counts())
    row.faults.emplace_back(kind, count);
  const ResponseTimes& times = ledger.device->response_times;
  // Without replies the three response fields stay as LedgerRow starts them.
  if (times.count() > 0) {
    const auto ms = [](std::chrono::microseconds t) {
      return static_cast<double>(t.count()) / 1000;
    };
    row.response_p50_ms = ms(times.percentile(0.5));
    row.response_p95_ms = ms(times.percentile(0.95));
    row.response_max_ms = ms(times.longest());
  }
  row.times_offline = standing.times_offline();
  row.offline_s = std::chrono::duration<double>(standing.time_offline(now)).count();
  row.rounds_skipped = standing.rounds_skipped();
  row.probes = ledger.probe->requests;
  row.probes_answered = ledger.probes_answered;
  row.request_wire_ms = request_wire_ms(character_time);
  row.response_timeout_ms = static_cast<long>(run.master().response_timeout().count());
  return row;
}

// What the poller does, as the site's people and files see it.
class SiteView final : public PollerObserver {
 public:
  // The view keeps references to the runs, the port and the queries, so all three must outlive it.
  // It does not own the event sink, which may be null.
  SiteView(std::vector<std::unique_ptr<MeterRun>>& runs, const std::string& port,
           const std::vector<std::string>& queries, EventSink* events)
      : runs_(runs), port_(port), queries_(queries), events_(events) {}

  void emit(const Json::Value& e) {
    // Without --events there is no sink and events are dropped, so callers need no test of their
    // own.
    if (events_ != nullptr) events_->write(e);
  }
  // News about the whole line is told once, through the first meter's controller. This needs at
  // least one run.
  BenchController& lead() { return *runs_.front()->controller; }

  // The namespace has to be named: a plain stop_requested() here would call this method again
  // without end.
  bool stop_requested() override { return bench_host::stop_requested(); }
  void round_begins(std::size_t meter, int cycle) override {
    runs_[meter]->controller->begin_round(cycle);
  }
  void round_ends(std::size_t meter, const RoundEnd& end, const std::string& line_reason) override {
    MeterRun& run = *runs_[meter];
    // When the line is lost the round is failed and the queries are skipped. end_round() closes
    // the round in both cases, and has to come after the failure or the queries that belong to it.
    if (end.line_lost)
      run.controller->fail_round("link_down", line_reason);
    else
      run.controller->query(run.device(), queries_);
    run.controller->end_round();
  }
  void round_interrupted(std::size_t meter) override {
    runs_[meter]->controller->interrupt_round();
  }
  // A meter that refuses still answers, so this only reports it and starts no offline period.
  void refusing(std::size_t meter, const std::string& reason) override {
    MeterRun& run = *runs_[meter];
    run.controller->note(local_time_now_ms() + " " + run.meter->name + ": answers, but refuses " +
                         reason);
    Json::Value e = meter_event("refusing", run);
    e["reason"] = reason;
    emit(e);
  }
  void went_offline(std::size_t meter, int silent_rounds, Clock::duration backoff) override {
    MeterRun& run = *runs_[meter];
    // Kept until the period ends, when close_offline() stores it. Three silent rounds give the
    // reason "offline: 3 rounds in a row without an answer".
    run.offline_began = local_time_now_ms();
    run.offline_reason =
        "offline: " + std::to_string(silent_rounds) + " rounds in a row without an answer";
    run.controller->note(local_time_now_ms() + " " + run.meter->name + ": offline after " +
                         std::to_string(silent_rounds) +
                         " rounds in a row without an answer; skipped from now, probed in " +
                         seconds_text(backoff));
    Json::Value e = meter_event("offline", run);
    e["failed_rounds"] = silent_rounds;
    e["next_probe_s"] = std::chrono::duration<double>(backoff).count();
    emit(e);
  }
  // An answered probe ends the offline period: the event is "online" with the time spent offline,
  // and the period goes into the history. An unanswered one gives a "probe" event with the wait
  // until the next, and the period goes on.
  void probe_ended(std::size_t meter, bool answered, Clock::duration offline_for,
                   Clock::duration backoff) override {
    MeterRun& run = *runs_[meter];
    Json::Value e = meter_event(answered ? "online" : "probe", run);
    e["answered"] = answered;
    if (answered) {
      e["offline_s"] = std::chrono::duration<double>(offline_for).count();
      run.controller->note(local_time_now_ms() + " " + run.meter->name +
                           ": answered the probe; back in the cycle after " +
                           seconds_text(offline_for) + " offline");
      // Stores the rounds skipped in this period, so it relies on the poller still holding that
      // count while it makes this call.
      close_offline(meter);
    } else {
      e["next_probe_s"] = std::chrono::duration<double>(backoff).count();
      run.controller->note(local_time_now_ms() + " " + run.meter->name +
                           ": no answer to the probe; the next in " + seconds_text(backoff));
    }
    emit(e);
  }
  void line_down(const std::string& reason, Clock::duration retry) override {
    // The start and cause stay as they are through line_still_down(), so the stored outage begins
    // at the first failure and carries its reason.
    line_down_began_ = local_time_now_ms();
    cause_ = reason;
    lead().note(port_ + ": the link went down: " + reason + "; opening it again in " +
                seconds_text(retry));
  }
  void line_still_down(const std::string& reason, Clock::duration retry) override {
    lead().note(port_ + ": still down: " + reason + "; next try in " + seconds_text(retry));
  }
  void line_back(Clock::duration down_for, const std::vector<int>& missed) override {
    lead().note(port_ + ": the link is back after " + seconds_text(down_for) + ", " +
                std::to_string(missed.front()) + " round(s) missed");
    record_outage(missed);
  }

  // The outage of the line, stored in each meter's run with the rounds it
  // cost that meter.
  void record_outage(const std::vector<int>& missed) {
    // missed must hold one count per run, in the order of the runs: with {3, 2} the first meter's
    // row gets 3 and the second's 2. Meters without a recording run are passed over.
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      MeterRun& run = *runs_[i];
      if (!run.history || !run.history->recording_run()) continue;
      run.history->record_outage(
          OutageRow{0, line_down_began_, local_time_now_ms(), cause_, missed[i], {}});
    }
  }

  // An offline period is stored as an outage of the meter's own run.
  void close_offline(std::size_t meter) {
    MeterRun& run = *runs_[meter];
    // Nothing is stored without a history, or before set_poller(), as the number of skipped rounds
    // comes from the poller.
    if (!run.history || !run.history->recording_run() || poller_ == nullptr) return;
    OutageRow outage;
    outage.began = run.offline_began;
    outage.ended = local_time_now_ms();
    outage.reason = run.offline_reason;
    outage.rounds_missed = poller_->skipped_this_period(meter);
    run.history->record_outage(outage);
  }
  // The poller takes the view in its constructor, so the view must exist first and learns of the
  // poller afterwards.
  void set_poller(const Poller* poller) { poller_ = poller; }
  void set_events(EventSink* events) { events_ = events; }

 private:
  std::vector<std::unique_ptr<MeterRun>>& runs_;
  const std::string& port_;
  const std::vector<std::string>& queries_;
  EventSink* events_;
  const Poller* poller_ = nullptr;
  std::string line_down_began_;
  std::string cause_;
};

}  // namespace

// Works in stages: check the options, start a device for each meter, build the one line they
// share, wire poller and view, open the port, and only then create the history and event files.
// The guard objects declared on the way close the port and write the summaries, also when an
// exception ends the run.
int run_site_command(RunOptions options) {
  if (options.simulate && !options.port.empty())
    throw InputError("run: give at most one of --port DEVICE and --simulate with --site");
  refuse_same_file(options.events_path, options.history_path,
                   "--events must not be the --history file");
  refuse_trace_over_outputs(options);
  const Site site = read_site_file(options.site_path);
  // --port wins over the site file. With --simulate the port may still be empty here; it becomes
  // the simulator's terminal further down.
  std::string port = options.port.empty() ? site.port : options.port;
  if (!options.simulate && port.empty())
    throw InputError(site.path + ": \"port\": no port given; name one here or with --port");
  // The simulator's pseudo-terminal replaces the site's port, and with it
  // the site's mode of that port; --rs485 given for the run still holds.
  const std::optional<Rs485Request> rs485 =
      options.rs485      ? rs485_for_port(options.rs485, "--rs485", port)
      : options.simulate ? std::nullopt
                         : rs485_for_port(site.rs485, site.path + ": \"rs485\"", port);
  // The command line comes first, then the site file, then the option's default. With 5 in the
  // site file and no interval given for the run, the interval is 5 s.
  const double interval_seconds = options.interval_given
                                      ? options.interval_seconds
                                      : site.interval_seconds.value_or(options.interval_seconds);
  check_query_names(options.queries);
  refuse_to_replace(options.events_path, options.force);

  install_stop_handlers();
  // Set up before the first DeviceSession, which brings in the plug-in.
  PluginOutput plugin_output(options.plugin_output, options.events_path == "-");

  // The settings steps, one after another, each in its meter's folder.
  std::vector<std::unique_ptr<MeterRun>> runs;
  // This list and the next are filled in the same loop as runs, so an index means the same meter
  // in all three.
  std::vector<MeterLine> lines;
  std::vector<DeviceOptions> devices;
  for (const SiteMeter& meter : site.meters) {
    auto run = std::make_unique<MeterRun>();
    run->meter = &meter;
    run->controller = std::make_shared<BenchController>(stderr);
    run->controller->set_meter_name(meter.name);
    DeviceOptions device;
    device.settings_path = meter.settings_path;
    // The plug-in is the one given for the whole command; everything else here comes from the
    // meter's entry in the site.
    device.plugin_path = options.device.plugin_path;
    device.data_id = meter.data_id;
    device.host_tables_path = meter.host_tables_path;
    device.workdir = meter.workdir;
    run->session = std::make_unique<DeviceSession>(device, run->controller);
    run->session->require_init_success();
    run->controller->set_alarm_catalog(alarm_catalog_of(*run->session));
    devices.push_back(device);
    // The cast gives null when the device is not an SPModbus. It is refused at once, because
    // master() follows the pointer without a test.
    run->master_ = dynamic_cast<SPModbus*>(&run->device());
    if (run->master_ == nullptr)
      throw InputError(run->session->plugin_path() +
                       ": the plug-in's device is not a Modbus master");
    ORNSPDevice& d = run->device();
    lines.push_back(
        {meter.name, run->master_->slave_address(), d.baud_rate, d.parity, d.stop_bits});
    // Held through pointers, so a MeterRun keeps its address when the vector grows; the poller is
    // given such addresses below.
    runs.push_back(std::move(run));
  }
  // Must come before the first meter's speed, parity and stop bits are used for the whole line
  // below.
  check_site_lines(site, lines);
  // The first device opens and closes the port for all, and its controller speaks for the line.
  ORNSPDevice& first = runs.front()->device();
  BenchController& lead = *runs.front()->controller;

  std::unique_ptr<SimulatorProcess> simulator;
  if (options.simulate) {
    simulator = std::make_unique<SimulatorProcess>(
        program_directory() + "/pmx-meter-sim", site_simulator_arguments(site, lines, options.pace),
        kSimulatorStartTimeoutMs);
    // Replaced before the line, the view and the history take the port's name.
    port = simulator->pty_path();
  }

  // Declared before the bus, so it is destroyed after it: the bus and its line are given the bare
  // pointer. The pointer is null without --trace.
  std::unique_ptr<LineTrace> trace;
  if (options.trace) trace = std::make_unique<LineTrace>(*options.trace);
  ModbusBus bus(traced(make_line(port, first, rs485), trace.get()));
  bus.observe_frames(trace.get());
  bus.set_line_speed(first.baud_rate, first.parity, first.stop_bits);
  std::vector<PolledMeter*> polled;
  for (auto& run : runs) {
    // Every device learns the port's name, but only the first one opens it.
    run->device().port_name = port;
    polled.push_back(run.get());
  }
  PollerSettings settings;
  settings.rounds = options.rounds;
  settings.interval = seconds(interval_seconds);
  settings.offline_after = site.offline_after;
  settings.first_backoff = seconds(site.backoff_first_seconds);
  settings.longest_backoff = seconds(site.backoff_max_seconds);
  // Unless the choice was given, it follows from the rounds: with 0 the run reconnects, with 10 a
  // lost line ends it.
  settings.reconnect = options.reconnect.value_or(options.rounds == 0);
  settings.probe_first = kProbeFirst;
  settings.probe_count = kProbeCount;
  std::unique_ptr<EventSink> events;
  // The sink is still null, since the event file is opened only after the port; set_events()
  // supplies it.
  SiteView view(runs, port, options.queries, nullptr);
  Poller poller(bus, polled, settings, view);
  view.set_poller(&poller);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Each probe is set up from its own meter's settings, so a refusal can name the settings file
    // at fault.
    if (!poller.configure_probe(i, runs[i]->session->settings()))
      throw InputError(runs[i]->meter->settings_path +
                       ": the probe refused the transport settings");
    runs[i]->controller->set_fault_listener(
        [&poller, i](LinkFault kind, const std::string& detail) { poller.heard(i, kind, detail); });
  }
  // With --reconnect the run starts with the line down when the port cannot
  // be opened yet; a malformed gateway address stays bad input.
  std::optional<std::string> down_from_start;
  std::string address_error;
  if (!first.OpenPort()) {
    // A port that refuses the RS-485 mode will refuse it again.
    if (bus.line().mode_refused()) throw InputError(first.port_error());
    // Asks for an explicit --reconnect. The default that follows from 0 rounds covers a line lost
    // later, but not a port that cannot be opened at the start.
    if (options.reconnect != true ||
        (is_gateway_address(port) && !gateway_address_valid(port, address_error)))
      throw InputError(port_open_failure(port, first.port_error()));
    // Kept as the reason that start_down() gives the poller just before the run.
    down_from_start = "cannot open the port: " + first.port_error();
  }
  // Only input that passed opens the log and is warned about.
  refuse_unless_history(options.history_path);
  plugin_output.settle();
  lead.note("plug-in output: " + plugin_output.description());
  for (std::size_t i = 0; i < runs.size(); ++i)
    note_lint_findings(*runs[i]->controller, *runs[i]->session, devices[i],
                       runs[i]->meter->name + ": ");
  // Reads like "east (slave 5), west (slave 6)".
  std::string meters_text;
  for (const auto& run : runs)
    meters_text += (meters_text.empty() ? "" : ", ") + run->meter->name + " (slave " +
                   std::to_string(run->master_->slave_address()) + ")";
  const char* line_kind = !simulator     ? ""
                          : options.pace ? " (pmx-meter-sim, paced)"
                                         : " (pmx-meter-sim)";
  if (is_gateway_address(port))
    lead.note("polling " + port +
              (is_modbus_tcp_address(port) ? " (Modbus TCP)" : " (RTU over TCP)") + ": " +
              meters_text);
  else
    lead.note("polling " + port + line_kind + " at " + std::to_string(first.baud_rate) +
              " baud, parity " + serial_port::parity_word(first.parity) + ", " +
              std::to_string(first.stop_bits) + " stop bit(s)" + rs485_note(bus.line()) + ": " +
              meters_text);
  struct PortCloser {
    // Destroyed after the summary, which is declared later, so the port closes only once the last
    // figures are taken. This holds for a normal return and for an exception.
    ORNSPDevice& device;
    ~PortCloser() { device.ClosePort(); }
  } closer{first};

  // Made only now that every device and the line are good: bad input leaves
  // no history or event file behind.
  // Every meter keeps its rows in the one file, under its name.
  if (!options.history_path.empty()) {
    for (auto& run : runs) {
      // Each meter has its own store object on the shared path, and its own run in it, told apart
      // by the name passed to begin_run().
      run->history.emplace(HistoryStore::open_for_append(options.history_path));
      if (run->history->migrated())
        lead.note(options.history_path + ": brought the history from schema version " +
                  std::to_string(run->history->found_version()) + " to " +
                  std::to_string(kHistorySchemaVersion));
      run->history->begin_run(local_time_now_ms(), port, configured_limits_json(*run->session),
                              run->meter->name);
    }
  }
  if (!options.events_path.empty())
    events = EventSink::open(options.events_path, plugin_output.owned_stdout());
  // Null without --events, which turns emit() into nothing.
  view.set_events(events.get());
  for (auto& run : runs) {
    run->controller->set_history(run->history ? &*run->history : nullptr);
    run->controller->set_events(events.get());
  }

  // A simulator that has ended is noticed after a wait that brought no bytes, and the exception
  // then names the reason it gave.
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
  struct Summary {
    // Declared last and so destroyed first, while all it refers to still exists. An exception that
    // leaves a destructor ends the process, which is why the writes to the history and to the
    // events are caught here and at most become a warning.
    std::vector<std::unique_ptr<MeterRun>>& runs;
    ModbusBus& bus;
    Poller& poller;
    SiteView& view;
    const std::string& port;
    ~Summary() {
      // Taken once, so that all ledgers are measured up to the same moment.
      const Clock::time_point now = bus.line().now();
      // An outage still going is stored as it stands.
      const std::vector<int> missed = poller.missed_in_outage();
      // finish() tells whether an outage was still going. The missed rounds are read before it,
      // while that outage is open.
      if (poller.finish()) {
        try {
          view.record_outage(missed);
        } catch (const std::exception& e) {
          view.lead().note(std::string("warning: ") + e.what());
        }
      }
      const double utilisation = bus.utilisation();
      // The line first, so that each meter's stored ledger can name it.
      std::optional<int64_t> bus_id;
      // The row for the bus goes through the first meter's store, and its id is then put into
      // every meter's ledger.
      MeterRun& lead = *runs.front();
      if (lead.history && lead.history->recording_run()) {
        try {
          bus_id = lead.history->record_bus(BusRow{0, local_time_now_ms(), port, utilisation});
        } catch (const std::exception& e) {
          lead.controller->note(std::string("warning: ") + e.what());
        }
      }
      for (std::size_t i = 0; i < runs.size(); ++i) {
        MeterRun& run = *runs[i];
        try {
          // A meter that came back had its period stored by probe_ended(); one still offline at
          // the end has it stored here.
          if (!poller.standing(i).online()) view.close_offline(i);
          view.emit(ledger_event(run, poller, i, now));
        } catch (const std::exception&) {
          // The run is ending; the summary lines below still say it all.
        }
        // Tried apart from the event above, so a failed event does not cost the meter its stored
        // ledger.
        if (run.history && run.history->recording_run()) {
          try {
            run.history->record_ledger(
                ledger_row(run, poller, i, now, bus_id, bus.character_time()));
          } catch (const std::exception& e) {
            run.controller->note(std::string("warning: ") + e.what());
          }
        }
        // Has to come before summary() is asked for on the next line, or the ledger would be
        // missing from the text.
        run.controller->add_to_summary(ledger_text(run, poller, i, now));
        run.controller->note("pmx-host: " + run.meter->name + ": " + run.controller->summary());
      }
      // A loop of its own, so that the advice for all meters stands together after their
      // summaries.
      for (std::size_t i = 0; i < runs.size(); ++i) {
        MeterRun& run = *runs[i];
        if (const auto advice = ledger_timeout_advice(
                *poller.ledger(i).device, bus.character_time(), run.master().response_timeout()))
          run.controller->note("pmx-host: " + run.meter->name + ": advice: " + *advice);
      }
      char text[64];
      // Utilisation is a fraction: 0.253 prints as "25.3 %", and 1.2 as "120.0 %" with the remark
      // added below.
      std::snprintf(text, sizeof text, "%.1f %%", 100 * utilisation);
      try {
        Json::Value e(Json::objectValue);
        e["event"] = "bus";
        e["host_time"] = local_time_now_ms();
        e["port"] = port;
        e["meters"] = static_cast<Json::UInt64>(runs.size());
        e["utilisation"] = utilisation;
        e["host_cpu_s"] = process_cpu_seconds();
        view.emit(e);
      } catch (const std::exception&) {
        // As for the ledgers: the line below still says it.
      }
      // More than the line can carry: bytes came faster than its speed allows
      // (a pseudo-terminal with an unpaced simulator), so the figures that
      // assume that speed say nothing about a real line.
      if (utilisation > 1.0)
        std::snprintf(text, sizeof text, "%.1f %% (faster than the line's speed)",
                      100 * utilisation);
      // The first meter's missed rounds stand for the line, as in the note when the link comes
      // back.
      std::string outages;
      if (poller.outages() > 0)
        outages = "; link down " + std::to_string(poller.outages()) + " time(s) for " +
                  seconds_text(poller.time_down()) + " in all, " +
                  std::to_string(poller.rounds_missed(0)) + " round(s) missed";
      lead.controller->note("pmx-host: bus: utilisation " + std::string(text) + outages);
    }
  } summary{runs, bus, poller, view, port};

  try {
    // Before run(), so that the poller begins inside an outage and tries to open the port.
    if (down_from_start) poller.start_down(*down_from_start);
    poller.run();
  } catch (const LineFailed& failure) {
    // Adds the port to the failure. The summary is still written, as its guard is destroyed while
    // the exception passes.
    throw LinkLost(port, failure.what());
  }
  const bool stopped = stop_requested();

  // 0 when every round of every meter that ended completed; 4 when none did.
  int completed = 0;
  // Rounds skipped while a meter was offline count as failed: if one meter completes 10 rounds and
  // another fails 3 and has 7 skipped, both sums are 10 and the status is kExitSomeRoundsFailed.
  // Rounds missed because the line was down are not added.
  int failed = 0;
  bool interrupted = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    completed += runs[i]->controller->rounds_completed();
    failed += runs[i]->controller->rounds_failed() + poller.standing(i).rounds_skipped();
    interrupted = interrupted || runs[i]->controller->interrupted();
  }
  // A stop before the first round leaves both counts at 0, so stopped is tested too; without it
  // such a run would report success.
  if (completed == 0 && (failed > 0 || interrupted || stopped)) return kExitNoRoundCompleted;
  if (failed > 0) return kExitSomeRoundsFailed;
  return kExitOk;
}

}  // namespace bench_host
