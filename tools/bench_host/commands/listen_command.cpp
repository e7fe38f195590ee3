#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "frame_splitter.h"
#include "listen/heard_line.h"
#include "listen/line_listener.h"
#include "listen/round_feeder.h"
#include "run/stop_signal.h"
#include "serial_port.h"
#include "session/device_session.h"
#include "session/json_file.h"
#include "session/line_options.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/output_files.h"
#include "site/site_file.h"

namespace bench_host {

namespace {

using std::chrono::microseconds;

// How long one wait on the line lasts at most, so that the end of --duration
// and a stop request are seen promptly.
constexpr microseconds kLongestWait{50000};
// Exit status of a listener that heard nothing before the end.
constexpr int kExitNothingHeard = 3;

std::vector<FedMeter> fed_meters(const ListenOptions& options) {
  std::vector<FedMeter> meters;
  if (!options.site_path.empty()) {
    const Site site = read_site_file(options.site_path);
    for (const SiteMeter& meter : site.meters) {
      FedMeter fed;
      fed.name = meter.name;
      fed.device.settings_path = meter.settings_path;
      fed.device.plugin_path = options.plugin_path;
      fed.device.data_id = meter.data_id;
      fed.device.host_tables_path = meter.host_tables_path;
      fed.device.workdir = meter.workdir;
      meters.push_back(fed);
    }
    return meters;
  }
  for (const std::string& path : options.settings_paths) {
    FedMeter fed;
    fed.device.settings_path = path;
    fed.device.plugin_path = options.plugin_path;
    meters.push_back(fed);
  }
  return meters;
}

// The settings file that sets the line, if any: the first meter's.
std::string line_settings_path(const ListenOptions& options) {
  if (!options.settings_paths.empty()) return options.settings_paths.front();
  if (!options.site_path.empty()) {
    const Site site = read_site_file(options.site_path);
    if (!site.meters.empty()) return site.meters.front().settings_path;
  }
  return {};
}

int bits_per_character(const HeardSettings& line) {
  return 1 + 8 + (line.parity == ParityNone ? 0 : 1) + line.stop_bits;
}

}  // namespace

int listen_command(ListenOptions options) {
  if (options.port.empty() == options.from.empty())
    throw InputError("listen: give exactly one of --port DEVICE and --from CAPTURE");
  if (!options.settings_paths.empty() && !options.site_path.empty())
    throw InputError("listen: give --settings or --site, not both");
  const bool feeding = !options.plugin_path.empty();
  if (feeding && options.settings_paths.empty() && options.site_path.empty())
    throw InputError("listen: --plugin needs --settings or --site, to know each meter");
  if (!options.save_path.empty() && !options.from.empty())
    throw InputError("listen: --save keeps what a port hears; a capture is already kept");
  // The capture is created before anything is heard: it must not be one of
  // the files this listener reads.
  if (!options.save_path.empty()) {
    for (const std::string& input : options.settings_paths)
      refuse_same_file(options.save_path, input, "is a settings file; --save would replace it");
    for (const std::string& input : {options.site_path, options.plugin_path})
      if (!input.empty())
        refuse_same_file(options.save_path, input,
                         "is an input of this listener; --save would replace it");
  }

  // The line: the options over the first meter's settings, over a capture's
  // header or the port's own (--shared-ok), over 9600 baud 8N1 with a
  // 1000 ms time-out.
  AskedLine asked;
  std::chrono::milliseconds response_timeout{1000};
  const std::string settings_path = line_settings_path(options);
  if (!settings_path.empty()) {
    const LineInForce in_force = line_in_force(
        with_line_options(read_json_object_file(settings_path), options.line), settings_path);
    asked = {in_force.baud_rate, in_force.parity, in_force.stop_bits};
    response_timeout = in_force.response_timeout;
  }
  if (options.line.baud) asked.baud = *options.line.baud;
  if (options.line.parity) {
    EnumParity parity = ParityNone;
    serial_port::parse_parity_word(*options.line.parity, parity);
    asked.parity = parity;
  }
  if (options.line.stop_bits) asked.stop_bits = *options.line.stop_bits;
  if (options.line.timeout_ms)
    response_timeout = std::chrono::milliseconds(*options.line.timeout_ms);
  std::unique_ptr<CaptureSource> capture;
  if (!options.from.empty()) capture = std::make_unique<CaptureSource>(options.from);

  install_stop_handlers();
  // A listener on a port of its own puts the port's settings back as it ends,
  // also when its terminal goes away.
  install_hangup_handler();
  // The plug-in's lines go where --plugin-output says; the listener keeps
  // standard output.
  std::optional<PluginOutput> plugin_output;
  struct Output {
    std::FILE* stream = stdout;
    ~Output() {
      if (stream != stdout) std::fclose(stream);
    }
  } output;
  std::unique_ptr<RoundFeeder> feeder;
  if (feeding) {
    plugin_output.emplace(options.plugin_output, true);
    const int fd = ::dup(plugin_output->owned_stdout());
    output.stream = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (output.stream == nullptr) throw RuntimeFailure("cannot keep standard output");
    feeder =
        std::make_unique<RoundFeeder>(fed_meters(options), options.json ? stderr : output.stream);
  }

  // Every error comes before the listening starts: the capture is made (and
  // removed again should the port be refused) before the port is opened.
  std::unique_ptr<CaptureWriter> save;
  if (!options.save_path.empty())
    save = std::make_unique<CaptureWriter>(options.save_path, options.force);
  HeardPort port;
  HeardSource* source = capture.get();
  HeardSettings line;
  if (capture) {
    line = asked_over(asked, capture->settings());
  } else {
    port = open_heard_port(options.port, asked, options.shared_ok);
    source = port.source.get();
    line = port.line;
  }
  if (save) save->begin(line);
  if (!capture) {
    for (const std::string& warning : port.warnings)
      std::fprintf(stderr, "pmx-host: warning: %s\n", warning.c_str());
    std::fprintf(stderr, "pmx-host: listening on %s at %d baud, parity %s, %d stop bit(s)%s\n",
                 options.port.c_str(), line.baud, serial_port::parity_word(line.parity),
                 line.stop_bits,
                 port.settings_kept ? ", the port's settings left as they are" : "");
  }

  LineListener listener(output.stream, options.json, line.baud, bits_per_character(line));
  if (feeder) {
    listener.on_round([&](const HeardRound& round) {
      // A slave that no settings name has no device: its raw registers.
      if (feeder->knows(round.slave))
        feeder->feed(round);
      else
        listener.print_raw_round(round);
    });
  }
  modbus_rtu::FrameSplitter splitter(
      modbus_rtu::listen_timing(line.baud, bits_per_character(line), response_timeout));
  std::vector<modbus_rtu::HeardTransaction> heard;
  const auto tell = [&] {
    for (const modbus_rtu::HeardTransaction& transaction : heard) listener.heard(transaction);
    heard.clear();
  };

  const bool timed = options.duration_seconds.has_value();
  const microseconds end =
      timed ? source->now() +
                  microseconds(static_cast<long long>(options.duration_seconds.value_or(0) * 1e6))
            : microseconds::max();
  bool line_failed = false;
  unsigned char buffer[kCaptureMaxChunk];
  while (!stop_requested()) {
    microseconds wait = kLongestWait;
    if (timed) wait = std::min(wait, std::max(microseconds(0), end - source->now()));
    microseconds at{};
    const long got = source->receive(buffer, sizeof buffer, wait, at);
    if (got > 0) {
      if (save) save->write(buffer, static_cast<std::size_t>(got), at);
      splitter.feed(buffer, static_cast<std::size_t>(got), at, heard);
    } else if (got == 0) {
      splitter.quiet(source->now(), heard);
    } else {
      line_failed = !capture;
      break;
    }
    tell();
    if (timed && source->now() >= end) break;
  }
  splitter.finish(heard);
  tell();
  if (save) save->finish();
  listener.print_summary(source->now());
  if (line_failed) {
    std::fprintf(stderr, "pmx-host: %s\n", source->failure().c_str());
    return kExitRuntimeFailure;
  }
  return listener.heard_any() ? kExitOk : kExitNothingHeard;
}

}  // namespace bench_host
