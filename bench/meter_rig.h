// A meter on an in-memory line with replies ready for each of its requests, set
// up from the example settings and rule files of a carrier mode, so that a
// benchmark can run whole polling rounds and time nothing but the rounds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "driver/pmx4410tq.h"
#include "host/spdevice.h"
#include "rule_set.h"
#include "serial_link.h"
#include "support/recording_controller.h"
#include "support/rtu_frames.h"

namespace bench {

// Who receives what the meter hands to the host.
enum class Receiver {
  none,        // no controller: every host service returns at once
  do_nothing,  // the host's default receivers, which drop every call
  recording,   // keeps every call, emptied after each round
};

inline const char* receiver_name(Receiver r) {
  switch (r) {
    case Receiver::none:
      return "no_controller";
    case Receiver::do_nothing:
      return "do_nothing";
    case Receiver::recording:
      return "recording";
  }
  return "?";
}

// A line that keeps only the last request sent: a round sends a handful, and a
// benchmark runs millions of rounds.
class LastRequestLink final : public SerialLink {
 public:
  bool open(std::string&) override { return open_ = true; }
  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  bool send(const unsigned char* bytes, std::size_t length) override {
    if (length < 6) return false;
    first = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    pending = true;
    return true;
  }
  bool set_parity(EnumParity) override { return true; }
  void discard_input() override {}
  long receive(unsigned char*, std::size_t, std::chrono::microseconds) override { return 0; }

  bool pending = false;
  uint16_t first = 0;

 private:
  bool open_ = false;
};

// Writes nothing to standard output while it lives: the plug-in writes
// diagnostic lines every round, and terminal output would swamp the figures.
class QuietStdout {
 public:
  QuietStdout() { std::cout.setstate(std::ios::failbit); }
  ~QuietStdout() { std::cout.clear(); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The registers a healthy meter reports: 220.1 V, 221.0 V, 219.5 V, 5 A per phase.
inline std::map<uint16_t, uint16_t> meter_registers() {
  std::map<uint16_t, uint16_t> r;
  const auto pair = [&r](uint16_t first, uint32_t value) {
    r[first] = static_cast<uint16_t>(value >> 16);
    r[static_cast<uint16_t>(first + 1)] = static_cast<uint16_t>(value & 0xFFFFu);
  };
  for (uint16_t i = 7; i <= 10; ++i) r[i] = i;
  pair(366, 2201000);
  pair(368, 2210000);
  pair(370, 2195000);
  for (uint16_t first = 372; first <= 376; first = static_cast<uint16_t>(first + 2))
    pair(first, 50000);
  for (uint16_t first = 378; first <= 400; first = static_cast<uint16_t>(first + 2))
    pair(first, 12345);
  pair(4096, 100);
  pair(4144, 200);
  pair(4192, 300);
  return r;
}

class MeterRig {
 public:
  // Initialises a meter with examples/settings/mode<mode>.json and the rule
  // files of examples/ini, as found from a scratch working directory.
  MeterRig(int mode, Receiver receiver) : MeterRig(receiver) {
    const std::filesystem::path examples = PMX_EXAMPLES_DIR;
    Json::Value settings;
    std::istringstream text(
        read_file(examples / "settings" / ("mode" + std::to_string(mode) + ".json")));
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &settings, &errors))
      throw std::runtime_error("bad example settings: " + errors);
    init(settings, [&](const std::filesystem::path& scratch) {
      std::filesystem::copy(examples / "ini", scratch / "ini",
                            std::filesystem::copy_options::recursive);
    });

    // The host's own tables, as its configuration would fill them: levels and
    // thresholds of the mode-3 alarms, change reporting of the phase voltages.
    for (const char* id : {"100200301001", "100200301002", "100200303002"}) {
      meter_.alarm_levels[id] = 2;
      meter_.alarm_values[id] = id[11] == '1' ? 250.0f : 190.0f;
    }
    fill_change_reports(meter_);
  }

  // Initialises a meter with a rule set made up for `rules` rules in carrier
  // mode `mode` (see rule_set.h), and fills the host tables that go with it.
  MeterRig(int mode, int rules, Receiver receiver) : MeterRig(receiver) {
    const RuleSet set = make_rule_set(mode, rules);
    init(set.settings, [&](const std::filesystem::path& scratch) {
      if (set.rule_file.empty()) return;
      const std::filesystem::path path = scratch / set.rule_file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out << set.rule_text;
      if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    });
    fill_host_tables(meter_, mode, rules);
  }

  // One polling round: the five requests, each answered at once with its
  // whole reply. Returns the number of replies handed over.
  int round() {
    int handed = 0;
    meter_.RefreshStatus();
    while (link_->pending) {
      link_->pending = false;
      std::vector<uint8_t>& reply = replies_.at(link_->first);
      handed += meter_.process(reply.data(), reply.size());
    }
    if (recording_) recording_->clear();
    return handed;
  }

  PMX4410TQ& meter() { return meter_; }

 private:
  explicit MeterRig(Receiver receiver) {
    switch (receiver) {
      case Receiver::none:
        break;
      case Receiver::do_nothing:
        controller_ = std::make_shared<ORNController>();
        break;
      case Receiver::recording:
        recording_ = std::make_shared<RecordingController>();
        controller_ = recording_;
        break;
    }
    meter_.attach_link(link_);
  }

  // Runs Init in a scratch working directory that `populate` fills with the
  // rule files (Init alone reads them; the folder goes right after), then
  // makes the replies of a healthy meter to the round's five requests.
  template <class Populate>
  void init(const Json::Value& settings, Populate populate) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pmx-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path scratch = pattern;
    const std::filesystem::path previous = std::filesystem::current_path();
    bool accepted = false;
    try {
      populate(scratch);
      std::filesystem::current_path(scratch);
      QuietStdout quiet;
      accepted = meter_.Init(controller_, 1, settings);
    } catch (...) {
      std::filesystem::current_path(previous);
      std::filesystem::remove_all(scratch);
      throw;
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(scratch);
    if (!accepted) throw std::runtime_error("the meter refused its settings");

    const std::map<uint16_t, uint16_t> registers = meter_registers();
    for (const auto& block :
         {std::pair<uint16_t, uint16_t>{7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}}) {
      std::vector<uint16_t> values;
      for (uint16_t i = 0; i < block.second; ++i) {
        const auto it = registers.find(static_cast<uint16_t>(block.first + i));
        values.push_back(it == registers.end() ? 0 : it->second);
      }
      replies_[block.first] =
          rtu::read_response(static_cast<uint8_t>(meter_.slave_address()), values);
    }
  }

  std::shared_ptr<ORNController> controller_;
  std::shared_ptr<RecordingController> recording_;
  std::shared_ptr<LastRequestLink> link_ = std::make_shared<LastRequestLink>();
  PMX4410TQ meter_;
  std::map<uint16_t, std::vector<uint8_t>> replies_;
};

}  // namespace bench
