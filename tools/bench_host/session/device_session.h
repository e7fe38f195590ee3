// The steps every command shares: read the settings and the host tables, load
// the plug-in, create the device, give it the tables and initialise it in the
// working directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "host/spdevice.h"
#include "session/host_tables.h"
#include "session/line_options.h"
#include "session/plugin_loader.h"

namespace bench_host {

struct DeviceOptions {
  std::string settings_path;
  std::string plugin_path;  // empty: default_plugin_path()
  unsigned int data_id = 1;
  std::string host_tables_path;  // empty: the tables start empty
  std::string workdir;           // empty: stay where we are
  // Written over the settings' modbusSetting before the settings step.
  LineOptions line;
};

class DeviceSession {
 public:
  // Runs the steps in the order above. Diagnostics the plug-in writes during
  // initialisation pass through unchanged. Throws InputError naming the file
  // for bad settings or host tables, a plug-in that cannot be loaded, a working
  // directory that cannot be entered, and an exception that leaves the device's
  // initialisation (its message included). A false result of the
  // initialisation is no error here: see init_result().
  // With `keep_init_failure`, an exception that leaves the initialisation is
  // kept (init_failure()) instead of thrown, so that its cause can be told.
  DeviceSession(const DeviceOptions& options, std::weak_ptr<ORNController> controller,
                bool keep_init_failure = false);

  ORNSPDevice& device() { return loaded_->device(); }
  const std::string& plugin_path() const { return loaded_->path(); }
  const DeviceOptions& options() const { return options_; }

  bool init_result() const { return init_result_; }
  // The message of the exception that left the initialisation, when kept.
  const std::optional<std::string>& init_failure() const { return init_failure_; }
  // The host tables the device was given.
  const HostTables& host_tables() const { return host_tables_; }
  // The settings as given (text) and as the device got them (object: with
  // the line options over its modbusSetting).
  const std::string& settings_text() const { return settings_text_; }
  const Json::Value& settings() const { return settings_; }
  // The rule file the device chose, from its "parse ini/yaml filename:" line;
  // empty when it found none; nothing when it wrote no such line.
  const std::optional<std::string>& rule_file() const { return rule_file_; }
  // The last diagnostic line of the initialisation: the reason for a false
  // result, where the device gives one.
  const std::string& last_diagnostic() const { return last_diagnostic_; }

  // Throws InputError naming the settings file when init_result() is false.
  void require_init_success() const;

 private:
  DeviceOptions options_;
  std::string settings_text_;
  HostTables host_tables_;
  std::optional<std::string> init_failure_;
  Json::Value settings_;
  std::unique_ptr<LoadedDevice> loaded_;
  bool init_result_ = false;
  std::optional<std::string> rule_file_;
  std::string last_diagnostic_;
};

}  // namespace bench_host
