#include "device_start.h"

#include <cstdio>

#include "commands/command_checks.h"
#include "run/stop_signal.h"

namespace bench_host {

namespace {

std::shared_ptr<BenchController> controller_noting(const PluginOutput& plugin_output) {
  auto controller = std::make_shared<BenchController>(stderr);
  controller->note("plug-in output: " + plugin_output.description());
  return controller;
}

}  // namespace

DeviceStart::StopHandlers::StopHandlers() {
  install_stop_handlers();
}

DeviceStart::DeviceStart(const DeviceOptions& device, const std::string& plugin_output,
                         bool events_own_stdout)
    : plugin_output_(plugin_output, events_own_stdout),
      controller_(controller_noting(plugin_output_)),
      session_(device, controller_) {
  session_.require_init_success();
  controller_->set_alarm_catalog(alarm_catalog_of(session_));
}

}  // namespace bench_host
