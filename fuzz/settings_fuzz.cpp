// The meter's settings step on arbitrary input: the JSON settings and,
// optionally, a rule file whose content, format and place come from the input,
// handed to PMX4410TQ::Init in a scratch working directory; then, on request,
// one round completed over whatever rules were loaded.
//
// Bad rule files and JSON values of the wrong type end Init with an exception,
// as the host expects: Json::Exception from the JSON library, std::runtime_error
// from the rule-file readers. Anything else (another exception, such as a
// std::logic_error, an exception from the round, a crash, a sanitizer report)
// is a finding. With PMX_FUZZ_TRACE set in the environment the plug-in's diagnostic
// lines stay on standard output.
//
// Input: a flags byte, the JSON text up to the first NUL byte, then the rule
// file content. Flags:
//   bits 0-1  rule file: 0 none, 1 INI, 2 YAML, 3 a folder where the INI file would be
//   bits 2-3  its folder under ./ini/: 0 the top, 1 unicom, 2 telecom, 3 mobile
//   bit  4    its name: 0 the data identifier, 1 the device type
//   bits 5-6  data identifier: 1, 12, 0, 4294967295
//   bit  7    complete a round after Init
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "driver/pmx4410tq.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "pmx-fuzz-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_dir(), ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

// The scratch directory is the working directory only while one input runs:
// libFuzzer writes its corpus and artifacts to paths relative to the real one.
class InScratchDir {
 public:
  InScratchDir() : previous_(fs::current_path()) { fs::current_path(scratch_dir()); }
  ~InScratchDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

 private:
  fs::path previous_;
};

void place_rule_file(uint8_t flags, unsigned int data_id, const std::vector<uint8_t>& content) {
  std::error_code ignored;
  fs::remove_all("ini", ignored);
  const unsigned int kind = flags & 3u;
  if (kind == 0) return;
  static const char* const kFolders[] = {"ini/", "ini/unicom/", "ini/telecom/", "ini/mobile/"};
  const std::string name = (flags & 16u) != 0 ? "pmx4410tq" : std::to_string(data_id);
  const std::string path =
      std::string(kFolders[(flags >> 2) & 3u]) + name + (kind == 2 ? ".yaml" : ".ini");
  if (kind == 3) {
    fs::create_directories(path);
    return;
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
}

// What the host fills in from its own configuration: a level and a threshold
// for every alarm the rules name, and change reporting for every analog rule.
void fill_host_tables(PMX4410TQ& meter) {
  for (const auto& rule : meter.alarm_rules) {
    const std::string id = rule.second.substr(0, rule.second.find(','));
    meter.alarm_levels[id] = 2;
    meter.alarm_values[id] = 200.0f;
  }
  meter.alarm_levels["121230010010"] = 1;
  meter.alarm_levels["121230020010"] = 1;
  ORNVDevice::BAOSetting any_change;
  any_change.abs_enabled = true;
  any_change.abs_delta = 0.5f;
  any_change.last_report_time = 0;
  any_change.last_value = 0.0f;
  for (const auto& rule : meter.ai_rules) meter.ao_report_settings[rule.second.first] = any_change;
}

// A reading with a phase on each side of the alarm limits: A at 220.1 V, B
// down at 100 V, C up at 260 V, currents of 5 A.
std::vector<unsigned char> sample_record() {
  PMX4410TQ_Data_t record{};
  store_u32(record.Ua, 2201000);
  store_u32(record.Ub, 1000000);
  store_u32(record.Uc, 2600000);
  store_u32(record.Ia, 50000);
  store_u32(record.Ib, 50000);
  store_u32(record.Ic, 50000);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  return std::vector<unsigned char>(bytes, bytes + sizeof record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  const uint8_t flags = script.byte();
  const std::vector<uint8_t> json_text = script.bytes_until(0);
  const std::vector<uint8_t> rule_text = script.rest();

  Json::Value settings;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const auto* begin = reinterpret_cast<const char*>(json_text.data());
  try {
    if (!reader->parse(begin, begin + json_text.size(), &settings, &errors)) return 0;
  } catch (const std::exception&) {
    return 0;  // nested past the parser's depth limit: no settings to hand over
  }

  static const unsigned int kDataIds[] = {1, 12, 0, 4294967295u};
  const unsigned int data_id = kDataIds[(flags >> 5) & 3u];

  InScratchDir in_scratch;
  place_rule_file(flags, data_id, rule_text);

  auto controller = std::make_shared<ORNController>();
  PMX4410TQ meter;
  try {
    meter.Init(controller, data_id, settings);
  } catch (const Json::Exception&) {
    return 0;  // a JSON value of a type the settings step cannot read
  } catch (const std::runtime_error&) {
    return 0;  // a rule file the INI or YAML reader refuses, or cannot open
  }

  if ((flags & 128u) != 0) {
    fill_host_tables(meter);
    const std::vector<unsigned char> record = sample_record();
    fuzz::require(meter.LoadFromCache(record.data(), static_cast<int>(record.size())),
                  "a 119-byte record was refused");
  }
  return 0;
}
