/*
 * Asks a device for a JSON description of its loaded settings and copies it into a LoadedSettings.
 * loaded_settings_of first checks the device type, then description fetches and parses the text,
 * and string_map and limit_table convert the nested tables. A failed request, unreadable JSON or a
 * member that cannot be converted gives nullopt instead of a partly filled result.
 */
#include "loaded_settings.h"

#include <memory>
#include <type_traits>
#include <vector>

#include <json/reader.h>

#include "driver/pmx4410tq.h"

namespace bench_host {

// The tuple's fields are read by position elsewhere, so a change in the number or types of the
// device's fields has to stop the build here.
static_assert(std::is_same_v<LimitTuple, unidata::LimitTuple>, "the device's limit tuple");

namespace {

// Takes two calls. The first passes no buffer and must answer "too small" together with the needed
// length; the second must return 0 and write exactly that length. With any other answer the text
// could be incomplete, so nothing is returned.
std::optional<Json::Value> description(ORNSPDevice& device) {
  int length = 0;
  if (device.DeviceIoControl(kDescribeSettingsControl, nullptr, 0, nullptr, 0, length) !=
          kControlBufferTooSmall ||
      length <= 0)
    return std::nullopt;
  std::vector<char> text(static_cast<std::size_t>(length));
  int written = 0;
  if (device.DeviceIoControl(kDescribeSettingsControl, nullptr, 0, text.data(), length, written) !=
          0 ||
      written != length)
    return std::nullopt;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // The parse error text is collected but dropped, because callers only learn that there is no
  // description.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject())
    return std::nullopt;
  return value;
}

// A value that is not a string keeps its key with an empty text; something that is not an object
// gives an empty map.
std::map<std::string, std::string> string_map(const Json::Value& object) {
  std::map<std::string, std::string> out;
  if (!object.isObject()) return out;
  for (auto it = object.begin(); it != object.end(); ++it)
    out[it.name()] = it->isString() ? it->asString() : std::string();
  return out;
}

LimitTable limit_table(const Json::Value& object) {
  LimitTable out;
  if (!object.isObject()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Json::Value& entry = *it;
    // Entries that are not objects are skipped, as looking up a key in them would throw and
    // discard the whole description.
    if (!entry.isObject()) continue;
    // Limits are floats written with enough digits to come back exactly.
    out[it.name()] =
        LimitTuple(entry["alarm_id"].asString(), static_cast<float>(entry["limit"].asDouble()),
                   static_cast<float>(entry["recovery"].asDouble()), entry["active"].asBool(),
                   entry["level"].asInt());
  }
  return out;
}

}  // namespace

std::optional<LoadedSettings> loaded_settings_of(ORNSPDevice& device) {
  if (device.DeviceType() != "pmx4410tq") return std::nullopt;
  std::optional<Json::Value> described;
  // The reader can throw instead of returning false, for example on nesting that is too deep; that
  // too counts as no description.
  try {
    described = description(device);
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  if (!described) return std::nullopt;
  const Json::Value& d = *described;
  try {
    LoadedSettings s;
    // A member missing from the description reads as null, which converts to 0, false or an empty
    // string. The defaults in LoadedSettings therefore do not survive: without "b_mode" the result
    // holds 0, not 1.
    s.b_mode = d["b_mode"].asInt();
    s.ct_ratio = d["ct_ratio"].asInt();
    s.has_a = d["has_a"].asBool();
    s.has_b = d["has_b"].asBool();
    s.has_c = d["has_c"].asBool();
    const Json::Value& ai = d["ai_rules"];
    if (ai.isObject()) {
      for (auto it = ai.begin(); it != ai.end(); ++it)
        s.ai_rules[it.name()] = {(*it)["id"].asString(), (*it)["name"].asString()};
    }
    s.alarm_rules = string_map(d["alarm_rules"]);
    s.signal_names = string_map(d["signal_names"]);
    s.signal_descriptors = string_map(d["signal_descriptors"]);
    s.up_limits = limit_table(d["up_limits"]);
    s.up2_limits = limit_table(d["up2_limits"]);
    s.low_limits = limit_table(d["low_limits"]);
    s.low2_limits = limit_table(d["low2_limits"]);
    return s;
  } catch (const Json::Exception&) {
    // A member of the wrong type: not a description this host understands.
    return std::nullopt;
  }
}

}  // namespace bench_host
