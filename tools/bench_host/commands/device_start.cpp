/*
 * Brings a device up for a command in a fixed order: signals, plug-in output, controller, session,
 * then alarm rules. The command calls begin_output() once its own input has passed, which settles
 * the plug-in's held lines. Lint findings are only noted as warnings and stop nothing.
 */
#include "device_start.h"

#include <cstdio>

#include "check/settings_lint.h"
#include "commands/command_checks.h"
#include "quoted_text.h"
#include "run/stop_signal.h"
#include "session/loaded_settings.h"

namespace bench_host {

namespace {

// Enough findings to show a misspelt key at a glance; check lists them all.
constexpr std::size_t kFindingsShownAtStart = 3;

}  // namespace

DeviceStart::StopHandlers::StopHandlers() {
  install_stop_handlers();
}

// Members are built in the order the header declares them, so stop signals are noted before the
// session starts, and the session is given a controller that already exists.
DeviceStart::DeviceStart(const DeviceOptions& device, const std::string& plugin_output,
                         bool events_own_stdout)
    : plugin_output_(plugin_output, events_own_stdout),
      controller_(std::make_shared<BenchController>(stderr)),
      session_(device, controller_) {
  session_.require_init_success();
  controller_->set_alarm_catalog(alarm_catalog_of(session_));
}

void note_lint_findings(BenchController& controller, DeviceSession& session,
                        const DeviceOptions& device, const std::string& prefix) {
  const std::optional<LoadedSettings> loaded = loaded_settings_of(session);
  // A device without loaded settings is linted all the same, with null in their place.
  const std::vector<Finding> findings =
      lint_settings(lint_input_of(session, device, loaded ? &*loaded : nullptr));
  if (findings.empty()) return;
  controller.note(prefix + "warning: the settings have " + std::to_string(findings.size()) +
                  (findings.size() == 1 ? " lint finding" : " lint findings") +
                  " (pmx-host check lists them):");
  for (std::size_t i = 0; i < findings.size() && i < kFindingsShownAtStart; ++i)
    controller.note(prefix + "warning:   " + tool_input::one_line(findings[i].where) + ": " +
                    tool_input::one_line(findings[i].text));
  // With five findings, three are shown and this line says "and 2 more".
  if (findings.size() > kFindingsShownAtStart)
    controller.note(prefix + "warning:   and " +
                    std::to_string(findings.size() - kFindingsShownAtStart) + " more");
}

void DeviceStart::begin_output() {
  plugin_output_.settle();
  controller_->note("plug-in output: " + plugin_output_.description());
}

void DeviceStart::note_lint_findings(const DeviceOptions& device) {
  // Qualified because the member's name hides the free function.
  bench_host::note_lint_findings(*controller_, session_, device);
}

}  // namespace bench_host
