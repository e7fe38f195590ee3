#include "session/loaded_settings.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "input_file.h"
#include "unidata/number_text.h"
#include "unidata/rule_file.h"
#include "unidata/rule_loading.h"

namespace bench_host {
namespace {

// The CT ratio the device takes: a whole number from 1 to 32767, as a JSON
// number or as text with blanks around it; anything else leaves 1 (the device
// refused it, and its settings step failed).
int ct_ratio_of(const Json::Value& value) {
  double ratio = 0.0;
  if (value.isNumeric() && !value.isBool()) {
    ratio = value.asDouble();
  } else if (value.isString()) {
    const std::string text = value.asString();
    char* end = nullptr;
    ratio = std::strtod(text.c_str(), &end);
    while (*end == ' ' || *end == '\t') ++end;
    if (end == text.c_str() || *end != '\0') return 1;
  }
  if (!(ratio >= 1.0 && ratio <= 32767.0) || ratio != std::floor(ratio)) return 1;
  return static_cast<int>(ratio);
}

}  // namespace

std::optional<LoadedSettings> loaded_settings_of(DeviceSession& session) {
  if (session.device().DeviceType() != "pmx4410tq") return std::nullopt;
  const Json::Value& settings = session.settings();
  LoadedSettings s;
  const Json::Value& app = settings["appSetting"];
  if (app.isObject()) {
    if (!app["b_mode"].isNull()) s.b_mode = unidata::text_to_int(app["b_mode"].asString());
    if (!app["ct"].isNull()) s.ct_ratio = ct_ratio_of(app["ct"]);
    for (auto [key, flag] : {std::pair<const char*, bool*>{"has_a", &s.has_a},
                             {"has_b", &s.has_b},
                             {"has_c", &s.has_c}}) {
      const Json::Value& value = app[key];
      if (value.isNull()) continue;
      if (value.isArray() || value.isObject()) continue;
      *flag = unidata::text_to_int(value.asString()) != 0;
    }
  }

  // The device's own diagnostics are not this tool's: the loaders' lines go
  // nowhere, and the host tables they consult are copies.
  std::ostream discard(nullptr);
  std::map<std::string, int> alarm_levels = session.host_tables().alarm_levels;
  std::map<std::string, float> alarm_values = session.host_tables().alarm_values;
  try {
    const std::string& rule_file = session.rule_file().value_or("");
    if (!rule_file.empty()) {
      const std::string& workdir = session.options().workdir;
      const std::string path = workdir.empty() ? rule_file : workdir + "/" + rule_file;
      unidata::load_rule_sections(
          unidata::parse_rule_file(rule_file, tool_input::read_regular_file(path)), s.b_mode, s);
    }
    const std::string id_text = std::to_string(session.options().data_id);
    if (s.b_mode == 3) {
      unidata::load_mode3_thresholds(settings, id_text, {alarm_levels, alarm_values}, s, discard);
    } else if (s.b_mode == 5) {
      unidata::load_mode5_thresholds(settings, s);
    }
  } catch (const std::exception&) {
    static_cast<unidata::RuleTables&>(s) = unidata::RuleTables();
  }
  return s;
}

}  // namespace bench_host
