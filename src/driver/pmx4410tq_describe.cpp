// The meter's answer to the describe control code: what its settings step
// loaded, as JSON text, so that a host can show it without knowing the type.
#include <cstring>

#include <json/writer.h>

#include "driver/pmx4410tq.h"

namespace {

// An empty table comes out as {} rather than null, because out starts as an object.
Json::Value string_map(const std::map<std::string, std::string>& table) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

Json::Value limit_table(const unidata::LimitTable& table) {
  Json::Value out(Json::objectValue);
  // The tuple holds, in order, alarm id, limit, recovery value, active flag and level; these
  // positions must match the table's type.
  for (const auto& [signal, tuple] : table) {
    Json::Value entry(Json::objectValue);
    entry["alarm_id"] = std::get<0>(tuple);
    entry["limit"] = static_cast<double>(std::get<1>(tuple));
    entry["recovery"] = static_cast<double>(std::get<2>(tuple));
    entry["active"] = std::get<3>(tuple);
    entry["level"] = std::get<4>(tuple);
    out[signal] = entry;
  }
  return out;
}

}  // namespace

// Reads the members as they stand at the call, so before InitSetting it shows defaults such as a
// ct_ratio of 1.
std::string PMX4410TQ::describe_settings() const {
  Json::Value out(Json::objectValue);
  out["b_mode"] = b_mode_;
  out["ct_ratio"] = ct_ratio;
  out["has_a"] = has_a;
  out["has_b"] = has_b;
  out["has_c"] = has_c;
  Json::Value ai(Json::objectValue);
  for (const auto& [name, rule] : ai_rules) {
    Json::Value entry(Json::objectValue);
    entry["id"] = rule.first;
    entry["name"] = rule.second;
    ai[name] = entry;
  }
  out["ai_rules"] = ai;
  out["alarm_rules"] = string_map(alarm_rules);
  out["signal_names"] = string_map(signal_names);
  out["signal_descriptors"] = string_map(signal_descriptors);
  out["up_limits"] = limit_table(up_limits);
  out["up2_limits"] = limit_table(up2_limits);
  out["low_limits"] = limit_table(low_limits);
  out["low2_limits"] = limit_table(low2_limits);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // 17 significant digits let a double be read back exactly.
  builder["precision"] = 17;
  return Json::writeString(builder, out);
}

int PMX4410TQ::DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                               int& returned) {
  if (code != kDescribeSettingsControl)
    return UniDataDevice::DeviceIoControl(code, in, in_length, out, out_length, returned);
  const std::string text = describe_settings();
  // The needed size is set before the buffer is checked, so a caller can ask with a null buffer,
  // allocate and call again. A 400-byte text and a 256-byte buffer give returned 400 and an
  // untouched buffer.
  returned = static_cast<int>(text.size());
  // The sign is tested before the cast, since -1 as size_t would pass for a huge buffer.
  if (out == nullptr || out_length < 0 || static_cast<std::size_t>(out_length) < text.size())
    return kControlBufferTooSmall;
  // No terminating zero is written; returned alone tells where the text ends.
  std::memcpy(out, text.data(), text.size());
  return 0;
}
