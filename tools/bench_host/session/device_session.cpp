#include "device_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "input_file.h"
#include "session/host_tables.h"
#include "session/json_file.h"
#include "session/plugin_output.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

constexpr const char kRuleFileLine[] = "parse ini/yaml filename:";

std::string current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

// The rule-file reader names a missing section only by its path in the tree
// ("No such node (AI)"); people need the file too. An empty section is left
// out by the reader, so it reads as missing.
std::string failure_reason(const std::string& what, const std::optional<std::string>& rule_file) {
  const std::string missing = "No such node (";
  if (!rule_file || rule_file->empty() || what.rfind(missing, 0) != 0 || what.back() != ')')
    return what;
  const std::string section = what.substr(missing.size(), what.size() - missing.size() - 1);
  return *rule_file + ": no section [" + section + "] with entries, which this carrier mode needs";
}

}  // namespace

DeviceSession::DeviceSession(const DeviceOptions& options, std::weak_ptr<ORNController> controller,
                             bool keep_init_failure)
    : options_(options) {
  // Input files first: a mistake in them is reported before anything is loaded.
  settings_text_ = tool_input::read_input(options_.settings_path);
  settings_ =
      with_line_options(parse_json_object(settings_text_, options_.settings_path), options_.line);
  const Json::Value& settings = settings_;
  HostTables& tables = host_tables_;
  if (!options_.host_tables_path.empty()) tables = load_host_tables(options_.host_tables_path);

  loaded_ = std::make_unique<LoadedDevice>(options_.plugin_path.empty() ? default_plugin_path()
                                                                        : options_.plugin_path);
  apply_host_tables(tables, loaded_->device());

  // The rule-file search is relative to the working directory. Only the
  // settings step runs in --workdir: every other path keeps naming what it
  // named where the program was started.
  const int started_in = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (started_in < 0)
    throw RuntimeFailure(std::string("cannot note the current directory: ") + std::strerror(errno));
  struct ReturnToStart {
    int directory;
    ~ReturnToStart() {
      if (::fchdir(directory) != 0) std::perror("pmx-host: cannot return to the start directory");
      ::close(directory);
    }
  } return_to_start{started_in};
  if (!options_.workdir.empty() && ::chdir(options_.workdir.c_str()) != 0)
    throw InputError(options_.workdir +
                     ": cannot enter the working directory: " + std::strerror(errno));

  DiagnosticTap tap([this](const std::string& line) {
    if (line.compare(0, sizeof kRuleFileLine - 1, kRuleFileLine) == 0)
      rule_file_ = line.substr(sizeof kRuleFileLine - 1);
    if (!line.empty()) last_diagnostic_ = line;
  });
  try {
    init_result_ = loaded_->device().Init(std::move(controller), options_.data_id, settings);
  } catch (const std::exception& failure) {
    const std::string reason = failure_reason(failure.what(), rule_file_);
    if (!keep_init_failure)
      throw InputError(options_.settings_path + ": the device's settings step failed in " +
                       current_directory() + ": " + reason);
    init_failure_ = reason;
  } catch (...) {
    if (!keep_init_failure)
      throw InputError(options_.settings_path + ": the device's settings step failed in " +
                       current_directory() + " with an exception that is not a std::exception");
    init_failure_ = "an exception that is not a std::exception";
  }
}

void DeviceSession::require_init_success() const {
  if (init_result_) return;
  throw InputError(options_.settings_path + ": the device refused its settings" +
                   (last_diagnostic_.empty() ? std::string() : ": " + last_diagnostic_));
}

}  // namespace bench_host
