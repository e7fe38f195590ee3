// The start that run and replay share.
#pragma once

#include <memory>
#include <string>

#include "run/bench_controller.h"
#include "session/device_session.h"
#include "session/plugin_output.h"

namespace bench_host {

// From its construction on: SIGINT and SIGTERM are noted as stop requests; the
// plug-in's lines are held for where `plugin_output` says (never standard
// output when the events own it) until begin_output(); a
// controller reports on standard error; and the device has passed its settings
// step with its alarm rules known to the controller. Throws InputError for a
// bad input file or when the device refused its settings.
// Notes on `controller` the count of what `pmx-host check` would find in the
// settings, the rule file and the host tables of `session`, and the first few
// findings, as warnings; each line begins with `prefix`.
void note_lint_findings(BenchController& controller, DeviceSession& session,
                        const DeviceOptions& device, const std::string& prefix = "");

class DeviceStart {
 public:
  DeviceStart(const DeviceOptions& device, const std::string& plugin_output,
              bool events_own_stdout);

  PluginOutput& plugin_output() { return plugin_output_; }
  // Once the input has passed: opens the plug-in's log and says where it is.
  void begin_output();
  // Notes the count of what `pmx-host check` would find in the settings, the
  // rule file and the host tables, and the first few findings, as warnings.
  void note_lint_findings(const DeviceOptions& device);
  const std::shared_ptr<BenchController>& controller() const { return controller_; }
  DeviceSession& session() { return session_; }

 private:
  struct StopHandlers {
    StopHandlers();
  };

  StopHandlers stop_handlers_;
  PluginOutput plugin_output_;
  std::shared_ptr<BenchController> controller_;
  DeviceSession session_;
};

}  // namespace bench_host
