/*
 * Flattens a device's four limit tables into one compact JSON object keyed by signal name, so each
 * entry has to carry the name of the table it came from.
 */
#include "configured_limits.h"

#include <json/writer.h>

#include "session/loaded_settings.h"
#include "shared/record_view.h"

namespace bench_host {

std::string configured_limits_json(ORNSPDevice& device) {
  // Starting as an object makes a device without loaded settings yield "{}" rather than "null".
  Json::Value out(Json::objectValue);
  if (const std::optional<LoadedSettings> loaded = loaded_settings_of(device)) {
    const LoadedSettings& meter = *loaded;
    const std::pair<const char*, const LimitTable*> tables[] = {{"up", &meter.up_limits},
                                                                {"up2", &meter.up2_limits},
                                                                {"low", &meter.low_limits},
                                                                {"low2", &meter.low2_limits}};
    for (const auto& [name, table] : tables) {
      for (const auto& [signal, tuple] : *table) {
        Json::Value entry(Json::objectValue);
        entry["table"] = name;
        entry["alarm_id"] = std::get<0>(tuple);
        entry["limit"] = shortest_double(std::get<1>(tuple));
        entry["recovery"] = shortest_double(std::get<2>(tuple));
        entry["level"] = std::get<4>(tuple);
        // The first append turns the new null member into an array. A signal in both "up" and
        // "low" ends up with two entries, "up" first.
        out[signal].append(entry);
      }
    }
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, out);
}

}  // namespace bench_host
