/*
 * Guards a command's start: an output path that holds something else is refused by throwing, an
 * unknown query name only draws a warning, and a device without loaded settings yields an empty
 * alarm catalog.
 */
#include "command_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "cli_support.h"
#include "history/history_store.h"
#include "session/loaded_settings.h"
#include "shared/bench_error.h"

namespace bench_host {

const std::vector<std::string>& meter_value_names() {
  // Built at the first call and kept for the program's life, so the returned reference stays good.
  static const std::vector<std::string> kNames = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};
  return kNames;
}

void check_query_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto& known = meter_value_names();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::fprintf(stderr,
                 "pmx-host: warning: --query %s: the meter has no such value (it has Ua Ub Uc Ia "
                 "Ib Ic)%s\n",
                 name.c_str(), cli_support::did_you_mean(name, known).c_str());
  }
}

void refuse_to_replace(const std::string& path, bool force) {
  if (path.empty() || path == "-" || force) return;
  struct stat info {};
  // Only a regular file counts as an existing log, so a pipe or /dev/null passes.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    throw InputError(path + ": the event log exists; give --force to replace it");
}

void refuse_unless_history(const std::string& path) {
  struct stat info {};
  // A file of no bytes becomes a history; a missing one is made.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || info.st_size == 0) return;
  // Opened for its throw alone; the store is dropped at once.
  HistoryStore::open_for_reading(path);
}

AlarmCatalog alarm_catalog_of(DeviceSession& session) {
  const std::optional<LoadedSettings> loaded = loaded_settings_of(session);
  if (!loaded) return AlarmCatalog();
  return AlarmCatalog(*loaded, session.device().alarm_values);
}

}  // namespace bench_host
