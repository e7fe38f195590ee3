// The smallest concrete master: keeps every response handed to process_payload
// and counts on_error, with a hook that lets a test act from inside the
// hand-over as a driver does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <json/value.h>

#include "host/spmodbus.h"
#include "support/memory_link.h"
#include "support/recording_controller.h"

class RecordingMaster : public SPModbus {
 public:
  struct Payload {
    tab_type table;
    unsigned long length;
    std::vector<uint16_t> registers;
  };

  std::vector<Payload> payloads;
  int error_calls = 0;
  // Runs inside process_payload, after the response was recorded.
  std::function<void(RecordingMaster&)> after_payload;
  // Runs inside on_error, after it was counted.
  std::function<void(RecordingMaster&)> after_error;

  int process_payload(tab_type table, unsigned long length) override {
    const auto n = static_cast<std::ptrdiff_t>(std::min<unsigned long>(length, kMaxReadCount));
    payloads.push_back({table, length, {register_table.begin(), register_table.begin() + n}});
    if (after_payload) after_payload(*this);
    return 1;
  }

  int on_error() override {
    ++error_calls;
    const int result = SPModbus::on_error();
    if (after_error) after_error(*this);
    return result;
  }

  // Feeds a copy of `bytes` as one chunk; returns what process returned.
  int feed(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> chunk = bytes;
    return process(chunk.data(), chunk.size());
  }
};

// A master wired as the host wires it: Init with a controller and settings,
// a memory line attached.
struct MasterBench {
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
  RecordingMaster master;
  bool init_result = false;

  explicit MasterBench(const Json::Value& settings = Json::Value(Json::objectValue)) {
    master.attach_link(link);
    init_result = master.Init(controller, 1, settings);
  }

  // Moves the line's clock to the master's next deadline (the response
  // time-out, or the end of the quiet period) and ticks. Returns what the tick
  // returned; false when the master had no deadline.
  bool reach_deadline() {
    SPModbus::Clock::time_point due;
    if (!master.response_deadline(due)) return false;
    if (due > link->clock) link->clock = due;
    return master.check_response_timeout(link->clock);
  }

  // Feeds `bytes` after `gap` of silence on the line.
  int feed_after(SPModbus::Clock::duration gap, const std::vector<uint8_t>& bytes) {
    link->advance(gap);
    return master.feed(bytes);
  }
};
