// A meter device on a memory line, a recording controller, a scratch working
// directory for rule files, and a fake meter that answers the device's
// requests with real RTU frames.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "driver/pmx4410tq.h"
#include "support/memory_link.h"
#include "support/recording_controller.h"
#include "support/rtu_frames.h"

namespace testing_support {

inline Json::Value parse_json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors;
  }
  return value;
}

// The lines a piece of code wrote to standard output.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `action` and returns what it wrote to standard output, line by line.
inline std::vector<std::string> capture_lines(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return lines_of(testing::internal::GetCapturedStdout());
}

// A scratch directory that is the working directory while it lives, so the
// device's "./ini/" search sees only the files a test writes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pmx-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `content` to `relative` (folders made as needed).
  void write(const std::string& relative, const std::string& content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// Holding registers of a simulated meter. Registers not set read as 0.
struct FakeMeter {
  uint8_t slave = 1;
  std::map<uint16_t, uint16_t> registers;

  void set_pair(uint16_t first, uint32_t value) {
    registers[first] = static_cast<uint16_t>(value >> 16);
    registers[static_cast<uint16_t>(first + 1)] = static_cast<uint16_t>(value & 0xFFFFu);
  }

  // The response to a function 3 request frame (first and count read from it).
  std::vector<uint8_t> answer(const std::vector<uint8_t>& request) const {
    const auto first = static_cast<uint16_t>(request.at(2) << 8 | request.at(3));
    const auto count = static_cast<uint16_t>(request.at(4) << 8 | request.at(5));
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < count; ++i) {
      const auto it = registers.find(static_cast<uint16_t>(first + i));
      values.push_back(it == registers.end() ? 0 : it->second);
    }
    return rtu::read_response(slave, values);
  }
};

// How a response is handed to the master.
enum class Chunking { whole, byte_by_byte, halves };

class MeterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<RecordingController>();
    link = std::make_shared<MemoryLink>();
    device = std::make_unique<PMX4410TQ>();
    device->attach_link(link);
    init("{}");
  }

  // Initialises the device as the host does; returns InitSetting's result and
  // keeps the diagnostic lines it wrote.
  bool init(const std::string& settings_json, unsigned int data_id = 1) {
    bool result = false;
    init_lines = capture_lines(
        [&] { result = device->Init(controller, data_id, parse_json(settings_json)); });
    return result;
  }

  // Feeds `frame` to the device's master.
  void feed(std::vector<uint8_t> frame, Chunking chunking = Chunking::whole) {
    switch (chunking) {
      case Chunking::whole:
        device->process(frame.data(), frame.size());
        break;
      case Chunking::byte_by_byte:
        for (auto& byte : frame) device->process(&byte, 1);
        break;
      case Chunking::halves: {
        const std::size_t half = frame.size() / 2;
        device->process(frame.data(), half);
        device->process(frame.data() + half, frame.size() - half);
        break;
      }
    }
  }

  // Runs one polling round against `meter`: answers every request the device
  // sends until it sends no more. Returns the lines written meanwhile.
  std::vector<std::string> run_round(const FakeMeter& meter, Chunking chunking = Chunking::whole) {
    return capture_lines([&] {
      std::size_t answered = link->sent.size();
      device->RefreshStatus();
      // After a fault the master holds the request until the line is quiet.
      SPModbus::Clock::time_point quiet_end;
      if (answered == link->sent.size() && device->response_deadline(quiet_end)) {
        link->clock = std::max(link->clock, quiet_end);
        device->check_response_timeout(link->clock);
      }
      while (answered < link->sent.size()) {
        const std::vector<uint8_t> request = link->sent[answered++];
        feed(meter.answer(request), chunking);
      }
    });
  }

  // The requests sent since `from`, as (first, count) pairs.
  std::vector<std::pair<int, int>> requests_since(std::size_t from) const {
    std::vector<std::pair<int, int>> out;
    for (std::size_t i = from; i < link->sent.size(); ++i) {
      const auto& f = link->sent[i];
      out.emplace_back(f.at(2) << 8 | f.at(3), f.at(4) << 8 | f.at(5));
    }
    return out;
  }

  const PMX4410TQ_Data_t& record() const { return device->data_; }
  std::vector<uint8_t> record_bytes() const {
    const auto* p = reinterpret_cast<const uint8_t*>(&device->data_);
    return std::vector<uint8_t>(p, p + sizeof(PMX4410TQ_Data_t));
  }

  ScratchDir scratch;
  std::shared_ptr<RecordingController> controller;
  std::shared_ptr<MemoryLink> link;
  std::unique_ptr<PMX4410TQ> device;
  std::vector<std::string> init_lines;
};

}  // namespace testing_support
