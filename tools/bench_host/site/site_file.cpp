/*
 * Reads the JSON description of a site into a Site, and checks that its meters can share one
 * serial line. parse_site hands the parsed object to a SiteReader, which reads the site's own keys
 * first and then each meter, resolving relative paths against the site file's folder. The first
 * problem throws an InputError that starts with the path, so a caller gets a complete Site or
 * none. check_site_lines is a separate, later step, because it needs serial settings that the
 * caller gathers for the meters.
 */
#include "site/site_file.h"

#include <climits>
#include <cmath>
#include <map>

#include <json/value.h>
#include <json/writer.h>

#include "cli_support.h"
#include "input_file.h"
#include "quoted_text.h"
#include "rs485_mode.h"
#include "serial_port.h"
#include "session/device_session.h"
#include "session/json_file.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

// A new key must be added here as well as read below, or refuse_unknown rejects it. The list also
// feeds the spelling suggestion. "description" is accepted without being read.
const std::vector<std::string> kSiteKeys = {"description", "port",          "rs485",
                                            "interval",    "offline_after", "backoff_first",
                                            "backoff_max", "turnaround_ms", "meters"};
const std::vector<std::string> kMeterKeys = {"name",    "settings", "host_tables", "data_id",
                                             "workdir", "simulate", "description"};
const std::vector<std::string> kSimulateKeys = {"scenario", "dead"};

// As for run --interval: one round a day is as slow as a poll gets.
constexpr double kLongestSeconds = 86400.0;

// Reads one site file. The helpers check one value each and throw through bad, so the code after a
// call can rely on the value being in range.
class SiteReader {
 public:
  explicit SiteReader(std::string path) : path_(std::move(path)), folder_(folder_of(path_)) {}

  Site read(const Json::Value& root) {
    Site site;
    site.path = path_;
    // Done before any value is read, so that a misspelled key is reported and does not quietly
    // leave a default in place.
    refuse_unknown(root, "", kSiteKeys);
    // Here and below, a key that is absent leaves the default of Site untouched.
    if (root.isMember("port")) site.port = text(root["port"], "port");
    if (root.isMember("rs485")) site.rs485 = rs485_words(root["rs485"]);
    if (root.isMember("interval"))
      site.interval_seconds = number(root["interval"], "interval", 0.0, kLongestSeconds);
    if (root.isMember("offline_after"))
      site.offline_after = whole(root["offline_after"], "offline_after", 1, 1000);
    if (root.isMember("backoff_first"))
      site.backoff_first_seconds =
          number(root["backoff_first"], "backoff_first", 0.001, kLongestSeconds);
    if (root.isMember("backoff_max"))
      site.backoff_max_seconds = number(root["backoff_max"], "backoff_max", 0.001, kLongestSeconds);
    // Stands outside the two tests above on purpose: when only one of the keys is given, it is
    // compared with the other's default.
    if (site.backoff_max_seconds < site.backoff_first_seconds)
      bad("backoff_max", "must be at least backoff_first (" + shortest(site.backoff_first_seconds) +
                             "), got " + shortest(site.backoff_max_seconds));
    if (root.isMember("turnaround_ms"))
      site.turnaround_ms = whole(root["turnaround_ms"], "turnaround_ms", 0, 10000);

    // On a const value, [] gives null for a missing member and adds nothing, so a missing "meters"
    // and a null one get the same message.
    const Json::Value& meters = root["meters"];
    if (meters.isNull()) bad("meters", "missing: a site needs at least one meter");
    if (!meters.isArray()) bad("meters", "must be an array of meters");
    if (meters.empty()) bad("meters", "is empty: a site needs at least one meter");
    std::map<std::string, std::string> names;  // name -> where
    std::map<unsigned, std::string> data_ids;  // data id -> meter name
    for (Json::ArrayIndex i = 0; i < meters.size(); ++i) {
      // The index names the meter only until read_meter knows its name.
      SiteMeter meter = read_meter(meters[i], "meters[" + std::to_string(i) + "]");
      const std::string quoted_name = tool_input::quoted(meter.name);
      if (!names.emplace(meter.name, quoted_name).second)
        throw InputError(path_ + ": meter " + quoted_name + ": name used by two meters");
      // emplace does not replace an entry, so on a clash `other` is the earlier meter and the
      // message can name both.
      const auto [other, fresh] = data_ids.emplace(meter.data_id, meter.name);
      if (!fresh)
        throw InputError(path_ + ": meters " + tool_input::quoted(other->second) + " and " +
                         quoted_name + " share data_id " + std::to_string(meter.data_id));
      // The move comes last, since the checks above still use the meter's name and data id; the
      // maps hold their own copies.
      site.meters.push_back(std::move(meter));
    }
    return site;
  }

 private:
  // The slash is kept so that a file name can be appended directly: "sites/a.json" gives "sites/",
  // and a bare "a.json" gives nothing.
  static std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
  }

  static std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return tool_input::shortened(Json::writeString(builder, value));
  }

  static std::string shortest(double value) {
    std::string text = std::to_string(value);
    // std::to_string writes six decimals. 0.001000 becomes 0.001; 86400.000000 is trimmed to
    // "86400." and then loses the point, which also shields the zeros of the whole part.
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  // Never returns, so callers write their checks as plain statements and go on with a good value.
  [[noreturn]] void bad(const std::string& key, const std::string& what) const {
    throw InputError(path_ + ": " + key + ": " + what);
  }

  void refuse_unknown(const Json::Value& object, const std::string& prefix,
                      const std::vector<std::string>& known) const {
    for (const std::string& key : object.getMemberNames()) {
      bool found = false;
      for (const std::string& k : known) found = found || k == key;
      if (!found)
        throw InputError(path_ + ": " + prefix + tool_input::quoted(key) + ": unknown key" +
                         cli_support::did_you_mean(key, known));
    }
  }

  std::string text(const Json::Value& value, const std::string& key) const {
    if (!value.isString()) bad(key, "must be a string");
    const std::string s = value.asString();
    if (s.empty()) bad(key, "must not be empty");
    // A std::string can hold a NUL, but C file functions stop at it and would open a different
    // path from the one written.
    if (s.find('\0') != std::string::npos) bad(key, "must not hold a NUL character");
    return s;
  }

  // The words are read as --rs485 reads them, when the site is run.
  std::string rs485_words(const Json::Value& value) const {
    if (!value.isString())
      bad("rs485", "must be a string of the words of --rs485, such as \"rts-on-send\"");
    std::string error;
    // Parsed here only to find errors early; the text itself is what the site keeps.
    if (!parse_rs485(value.asString(), error)) bad("rs485", error);
    return value.asString();
  }

  std::string path_value(const Json::Value& value, const std::string& key) const {
    const std::string s = text(value, key);
    // front() is allowed because text has refused the empty string. With the site at
    // "sites/a.json", "m1.json" becomes "sites/m1.json"; an absolute path stays as it is.
    return s.front() == '/' ? s : folder_ + s;
  }

  double number(const Json::Value& value, const std::string& key, double low, double high) const {
    if (!value.isNumeric() || value.isBool()) bad(key, "must be a number");
    const double n = value.asDouble();
    // NaN compares false with both bounds and would pass them, so finiteness is tested first.
    if (!std::isfinite(n) || n < low || n > high)
      bad(key, "must be " + shortest(low) + " to " + shortest(high) + ", got " + json_text(value));
    return n;
  }

  int whole(const Json::Value& value, const std::string& key, int low, int high) const {
    // jsoncpp also counts a real without a fraction as integral, so 5.0 is accepted as 5.
    if (!value.isIntegral() || value.isBool()) bad(key, "must be a whole number");
    // isInt64 must come first: asInt64 throws an error of its own for a value such as 1e19, and
    // the message would not name the key.
    if (!value.isInt64() || value.asInt64() < low || value.asInt64() > high)
      bad(key, "must be " + std::to_string(low) + " to " + std::to_string(high) + ", got " +
                   json_text(value));
    return static_cast<int>(value.asInt64());
  }

  SiteMeter read_meter(const Json::Value& entry, const std::string& where) const {
    // Needed before the lookup below, as jsoncpp does not allow a member lookup by name on a
    // number, a string or an array.
    if (!entry.isObject()) bad(where, "must be an object");
    SiteMeter meter;
    const Json::Value& name = entry["name"];
    if (name.isNull()) bad(where, "has no \"name\"");
    meter.name = text(name, where + ".name");
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be refused as control characters.
    for (const char c : meter.name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        bad(where + ".name", "must not hold control characters");
    // From here on the meter is named by its name, which its author knows.
    const std::string at = "meter " + tool_input::quoted(meter.name);
    refuse_unknown(entry, at + ": ", kMeterKeys);
    if (!entry.isMember("settings")) bad(at, "has no \"settings\"");
    meter.settings_path = path_value(entry["settings"], at + ": settings");
    if (entry.isMember("host_tables"))
      meter.host_tables_path = path_value(entry["host_tables"], at + ": host_tables");
    if (!entry.isMember("data_id")) bad(at, "has no \"data_id\"");
    const Json::Value& data_id = entry["data_id"];
    if (!data_id.isIntegral() || data_id.isBool()) bad(at + ": data_id", "must be a whole number");
    // Checked here and not through whole, which returns an int: ids above INT_MAX are valid up to
    // the largest unsigned value.
    if (!data_id.isInt64() || data_id.asInt64() < 0 || data_id.asInt64() > UINT_MAX)
      bad(at + ": data_id",
          "must be 0 to " + std::to_string(UINT_MAX) + ", got " + json_text(data_id));
    meter.data_id = static_cast<unsigned>(data_id.asInt64());
    // Like every other path of the site, the rule-file search starts at the
    // site file's folder unless the meter names its own.
    meter.workdir = entry.isMember("workdir") ? path_value(entry["workdir"], at + ": workdir")
                    : folder_.empty()         ? std::string(".")
                                              : folder_;
    if (entry.isMember("simulate")) {
      const Json::Value& simulate = entry["simulate"];
      // A plain string is the short form of an object with only "scenario"; both end in
      // meter.simulate.
      if (simulate.isString()) {
        meter.simulate = path_value(simulate, at + ": simulate");
      } else if (simulate.isObject()) {
        refuse_unknown(simulate, at + ": simulate.", kSimulateKeys);
        if (simulate.isMember("scenario"))
          meter.simulate = path_value(simulate["scenario"], at + ": simulate.scenario");
        if (simulate.isMember("dead")) {
          if (!simulate["dead"].isBool()) bad(at + ": simulate.dead", "must be true or false");
          meter.dead = simulate["dead"].asBool();
        }
        // Tested after both keys are read, so their order in the file does not matter. "dead":
        // false next to a scenario is accepted.
        if (meter.dead && !meter.simulate.empty())
          bad(at + ": simulate", "a dead meter plays no scenario");
      } else {
        bad(at + ": simulate", "must be a scenario path or an object");
      }
    }
    return meter;
  }

  std::string path_;
  std::string folder_;
};

}  // namespace

// `path` serves the error messages and gives the folder for relative paths; the content comes from
// `text`.
Site parse_site(const std::string& text, const std::string& path) {
  return SiteReader(path).read(parse_json_object(text, path));
}

Site read_site_file(const std::string& path) {
  return parse_site(tool_input::read_regular_file(path), path);
}

// Compares each pair once, the earlier meter as `a`, and throws at the first conflict. A list of
// one line or none passes.
void check_site_lines(const Site& site, const std::vector<MeterLine>& lines) {
  // Always throws, so a later comparison is reached only when the earlier ones found the two lines
  // equal.
  const auto differ = [&](const MeterLine& a, const MeterLine& b, const char* key,
                          const std::string& first, const std::string& second) {
    throw InputError(site.path + ": meters " + tool_input::quoted(a.name) + " and " +
                     tool_input::quoted(b.name) + " differ in modbusSetting." + key + " (" + first +
                     " and " + second + "); meters on one line must agree");
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const MeterLine& a = lines[j];
      const MeterLine& b = lines[i];
      if (a.baud != b.baud)
        differ(a, b, "baud_rate", std::to_string(a.baud), std::to_string(b.baud));
      if (a.parity != b.parity)
        differ(a, b, "parity", serial_port::parity_word(a.parity),
               serial_port::parity_word(b.parity));
      if (a.stop_bits != b.stop_bits)
        differ(a, b, "stop_bits", std::to_string(a.stop_bits), std::to_string(b.stop_bits));
      // Two slaves with one address would both answer the same request, so here equality is the
      // error, unlike in the settings above.
      if (a.slave == b.slave)
        throw InputError(site.path + ": meters " + tool_input::quoted(a.name) + " and " +
                         tool_input::quoted(b.name) + " share modbusSetting.slave_address " +
                         std::to_string(a.slave));
    }
  }
}

}  // namespace bench_host
