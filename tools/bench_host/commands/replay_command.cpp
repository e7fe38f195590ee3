/*
 * Feeds the records stored in a history file back into a device session, one round per row in the
 * order they were read. The controller brackets each restore with the start and end of a round,
 * and can be given a second history and an event sink for output. Path checks come first, then the
 * device start, then the source is read whole before any output is opened. Refused records are
 * counted and decide the exit code.
 */
#include <cstdio>
#include <memory>
#include <optional>

#include "commands/command_checks.h"
#include "commands/commands.h"
#include "commands/device_start.h"
#include "input_file.h"
#include "run/bench_controller.h"
#include "run/stop_signal.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"
#include "shared/output_files.h"

namespace bench_host {

int replay_command(ReplayOptions options) {
  refuse_same_file(options.history_out_path, options.history_path,
                   "--history-out must not be the history being replayed");
  refuse_same_file(options.events_path, options.history_path,
                   "--events must not be the history being replayed");
  refuse_same_file(options.events_path, options.history_out_path,
                   "--events must not be the --history-out file");

  refuse_to_replace(options.events_path, options.force);
  // Refused before the history replayed is opened, which would leave its
  // journal files behind.
  tool_input::refuse_unless_regular(options.history_out_path);

  // The last argument tells the start whether events go to standard output, which "-" asks for.
  DeviceStart start(options.device, options.plugin_output, options.events_path == "-");
  PluginOutput& plugin_output = start.plugin_output();
  const std::shared_ptr<BenchController>& controller = start.controller();
  DeviceSession& session = start.session();
  ORNSPDevice& device = session.device();

  HistoryStore source = HistoryStore::open_for_reading(options.history_path);
  const std::vector<HistoryRow> rows = source.read_all();
  start.begin_output();
  std::optional<HistoryStore> destination;
  if (!options.history_out_path.empty())
    destination.emplace(HistoryStore::open_for_append(options.history_out_path));
  std::unique_ptr<EventSink> events;
  if (!options.events_path.empty())
    events = EventSink::open(options.events_path, plugin_output.owned_stdout());
  // The controller gets plain pointers, null for an output not asked for; the objects stay owned
  // here and must outlive the rounds.
  controller->set_history(destination ? &*destination : nullptr);
  controller->set_events(events.get());

  int refused = 0;
  int round = 0;
  for (const HistoryRow& row : rows) {
    if (stop_requested()) break;
    // Rounds are numbered from 1 by position, not by row id.
    controller->begin_round(++round);
    // The host's cache hands a record over as a string; the device's restore
    // takes it only at the record's exact length.
    const std::string cached(row.record.begin(), row.record.end());
    // A refused record is reported and counted, and the replay goes on; its round is still ended
    // below, so each begin_round has its end_round.
    if (!device.LoadFromCache(cached)) {
      ++refused;
      std::fprintf(stderr,
                   "pmx-host: %s: row %lld: the device refused the stored record (%zu bytes)\n",
                   options.history_path.c_str(), static_cast<long long>(row.id), row.record.size());
    }
    controller->end_round();
  }
  controller->note("pmx-host: " + controller->summary());
  return refused == 0 ? kExitOk : kExitBadInput;
}

}  // namespace bench_host
