// A minimal device on the generic template, for rule evaluation and change
// reporting without a meter: the tests put the live values in themselves, and
// the hooks only count (and, on request, leave a mark in the host's log).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/json.h>

#include "host/spmodbus.h"
#include "meter_fixture.h"
#include "support/recording_controller.h"
#include "unidata/uni_data_device.h"

namespace testing_support {

struct TestRecord {
  uint8_t data_id[4];
  uint8_t reading[4];
  uint8_t ttime[7];
};

inline constexpr int kTestPublishId = 7001;

// Names a parameterised test after the `name` of its row.
struct RowName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// The project's examples folder: settings, rule files and host tables.
inline std::filesystem::path examples_dir() {
  return std::filesystem::path(PMX_EXAMPLES_DIR);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host calls a controller received, with all their arguments (the device
// that made each call is checked against `from`).
using BoolCall =
    std::tuple<int, std::string, std::string, std::string, std::string, bool, unsigned short>;
using ThresholdCall = std::tuple<std::string, std::string, float, int>;
using ReportCall = std::pair<std::string, float>;

inline std::vector<BoolCall> bool_calls(const RecordingController& c, const ORNVDevice* from) {
  std::vector<BoolCall> out;
  for (const auto& call : c.threshold_bool_calls) {
    EXPECT_EQ(call.device, from);
    out.emplace_back(call.level, call.id, call.alarm_id, call.caption, call.detail, call.active,
                     call.kind);
  }
  return out;
}

inline std::vector<ThresholdCall> threshold_calls(const RecordingController& c,
                                                  const ORNVDevice* from) {
  std::vector<ThresholdCall> out;
  for (const auto& call : c.threshold_calls) {
    EXPECT_EQ(call.device, from);
    out.emplace_back(call.id, call.text, call.value, call.kind);
  }
  return out;
}

inline std::vector<ReportCall> report_calls(const RecordingController& c, const ORNVDevice* from) {
  std::vector<ReportCall> out;
  for (const auto& call : c.ao_report_calls) {
    EXPECT_EQ(call.device, from);
    out.emplace_back(call.id, call.value);
  }
  return out;
}

// A change-report setting under which any value but `reference` is due.
inline ORNVDevice::BAOSetting report_any_change(float reference = -1.0f) {
  ORNVDevice::BAOSetting s;
  s.abs_enabled = true;
  s.abs_delta = 0.0f;
  s.percent_delta = 0.0f;
  s.period_minutes = 0.0f;
  s.last_report_time = 0;
  s.last_value = reference;
  return s;
}

class TestDevice final : public UniDataDevice<TestRecord, SPModbus, kTestPublishId> {
 public:
  TestDevice() { device_type_ = "testdev"; }

  int process_payload(SPModbus::tab_type, unsigned long) override { return 1; }

  // Counts the calls; with `hook_alarm` set it also raises one alarm, so that
  // its place among the host calls of a round can be seen.
  void RunCheckThreshold() override {
    ++check_hook_calls;
    if (hook_alarm) CheckThresholdBool(9, "hook", "hook", "hook", "", true, 1);
  }

  // Counts the calls and, when `journal` is set, notes the call there. It does
  // not touch live_values: the tests set them.
  void GenJsonData() override {
    ++gen_json_calls;
    if (journal != nullptr) journal->emplace_back("gen_json");
  }

  int check_hook_calls = 0;
  int gen_json_calls = 0;
  bool hook_alarm = false;
  std::vector<std::string>* journal = nullptr;
};

// A test device attached to a recording controller, in a scratch working
// directory with no rule files.
class TestDeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<RecordingController>();
    device = std::make_unique<TestDevice>();
  }

  // Initialises the device as the host does, in carrier mode `mode`, then
  // forgets what the initialisation wrote and called.
  void init(int mode) {
    Json::Value settings;
    settings["appSetting"]["b_mode"] = mode;
    bool result = false;
    capture_lines([&] { result = device->Init(controller, 1, settings); });
    ASSERT_TRUE(result);
    ASSERT_EQ(device->b_mode_, mode);
    controller->clear();
  }

  // Completes one round; returns the lines it wrote.
  std::vector<std::string> round() {
    return capture_lines([&] { device->RoundDone(); });
  }

  ScratchDir scratch;
  std::shared_ptr<RecordingController> controller;
  std::unique_ptr<TestDevice> device;
};

}  // namespace testing_support
