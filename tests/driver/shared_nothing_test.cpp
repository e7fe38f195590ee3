// Device objects of the built plug-in, created through its provider as the
// host creates them, share nothing: two of them with different carrier modes,
// rule files, CT ratios and data ids make exactly the host calls and records
// each makes alone, whether they take turns on one bus or run on two threads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "modbus_bus.h"
#include "support/memory_link.h"
#include "support/recording_controller.h"
#include "support/rtu_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = SPModbus::Clock;

// The record's time stamp (bytes 112..118) is the wall clock's second, which
// two runs need not share; every other byte must match.
constexpr std::size_t kStampOffset = 112;
constexpr std::size_t kStampLength = 7;
// Must equal the number of rows in `kSwings` and `kOtherSwings`. The one-bus run indexes the rows
// up to this count without a check, while the threaded run walks all rows, so a mismatch would
// also make their transcripts differ.
constexpr int kRounds = 4;

// Bad JSON marks the test as failed but does not stop it; the caller gets whatever was parsed so
// far.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << errors;
  return value;
}

// The stamp is replaced by "ss" only when `record` is set and the length is exactly 119, where the
// seven stamp bytes 112 to 118 end the record. Any other length is printed in full, so nothing
// else is hidden from the comparison.
std::string hex(const std::vector<uint8_t>& bytes, bool record) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool stamp =
        record && bytes.size() == 119 && i >= kStampOffset && i < kStampOffset + kStampLength;
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += stamp ? "ss" : pair;
  }
  return text;
}

// One meter: its settings, its rule file, the host's tables for it and the
// phase voltages and currents it reads in each round (in 1/10000).
struct Meter {
  std::string name;
  unsigned data_id;
  // Must match the `slave_address` in `settings` and be unique among meters on one bus, because
  // the wire finds the registers to answer from by this number.
  int slave;
  std::string settings;
  std::string rule_path;  // under the meter's working directory
  std::string rule_text;
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> alarm_values;
  std::vector<std::string> reported_ids;  // analog change reports on any change
  std::vector<std::array<uint32_t, 6>> rounds;
};

const std::string kUnicomRules = "[AI]\nUc=100200303,Uc\n[ALARM]\nUa_high=100200301001,upper\n";
const std::string kOtherUnicomRules =
    "[AI]\nUa=100200301,Ua\n[ALARM]\nUb_low=100200302002,lower\nUa_high=100200301001,upper\n";
const std::string kMobileRules =
    "AI:\n  Ua: 100200301,Ua\nALARM:\n  Ua_high: 100200301001,upper\n"
    "  Uc_low: 100200303002,lower\n";

// Scales to 1/10000, so 230 gives 2300000. That needs more than 16 bits, which is why each value
// takes two registers on the wire.
constexpr uint32_t V(double volts) {
  return static_cast<uint32_t>(volts * 10000);
}

// Ua goes 230, 262, 180, 230 and Uc drops to 0 in the second round. With mode 3 this crosses the
// 250 and 190 in its `alarm_values` and comes back, so what a device remembers from one round to
// the next matters to its calls.
const std::vector<std::array<uint32_t, 6>> kSwings{
    {V(230), V(231), V(229), V(5), V(5.5), V(6)},
    {V(262), V(231), V(0), V(5), V(5.5), V(0)},
    {V(180), V(170), V(229), V(1.25), V(0), V(6)},
    {V(230), V(231), V(229), V(5), V(5.5), V(6)},
};
// The last round is aimed at the mode 5 limits: Ua 255 is above 253, Ub 185 is below 187, and Uc
// 252 lies between the recovery value 250 and the upper limit 253. The third round is all zeros.
const std::vector<std::array<uint32_t, 6>> kOtherSwings{
    {V(220), V(0), V(221), V(2), V(0), V(2)},
    {V(220), V(219), V(221), V(2), V(2), V(2)},
    {V(0), V(0), V(0), V(0), V(0), V(0)},
    {V(255), V(185), V(252), V(3), V(3), V(3)},
};

// The rule text is a parameter because two meters can use the same relative file name with
// different content; each finds its own through its working directory.
Meter mode1(unsigned data_id, int slave, int ct, const std::string& rules,
            std::vector<std::array<uint32_t, 6>> rounds) {
  return {"mode 1 ct " + std::to_string(ct),
          data_id,
          slave,
          R"({"appSetting": {"b_mode": 1, "ct": )" + std::to_string(ct) +
              R"(, "has_a": 1, "has_b": 1, "has_c": 1},
              "modbusSetting": {"slave_address": )" +
              std::to_string(slave) + R"(, "response_timeout_ms": 200}})",
          "ini/unicom/pmx4410tq.ini",
          rules,
          {{"321610101001", 1}, {"100600301001", 2}},
          {{"100600301001", 250}},
          {"321610401001", "321610401002", "321610401003", "100600301"},
          std::move(rounds)};
}

Meter mode5(unsigned data_id, int slave, int ct, std::vector<std::array<uint32_t, 6>> rounds) {
  std::string limits;
  const char* phases[] = {"Ua", "Ub", "Uc"};
  // Builds the members of `thresholdSetting`, "p0" to "p2", for the identifiers 100200301 to
  // 100200303. The comma goes before every entry but the first, so the text stays valid JSON.
  for (int i = 0; i < 3; ++i)
    limits += std::string(i ? "," : "") + R"("p)" + std::to_string(i) + R"(": {"ID": "10020030)" +
              std::to_string(i + 1) + R"(", "SignalName": ")" + phases[i] +
              R"(", "UpValue": 253, "UpReconverValue": 250, "UpAlarmLevel": 2,
                 "LowValue": 187, "LowReconverValue": 190, "LowAlarmLevel": 3})";
  return {"mode 5 ct " + std::to_string(ct),
          data_id,
          slave,
          R"({"appSetting": {"b_mode": 5, "ct": )" + std::to_string(ct) +
              R"(, "has_c": 0}, "modbusSetting": {"slave_address": )" + std::to_string(slave) +
              R"(, "response_timeout_ms": 300}, "thresholdSetting": {)" + limits + "}}",
          "ini/unicom/pmx4410tq.ini",
          kOtherUnicomRules,
          {},
          {},
          {},
          std::move(rounds)};
}

// Takes the other input forms: `b_mode` as text, a numeric `ID` in the threshold entry, and a YAML
// rule file. Mode 3 searches the mobile folder, so the rule path has to lie there.
Meter mode3(unsigned data_id, int slave, int ct, std::vector<std::array<uint32_t, 6>> rounds) {
  return {"mode 3 ct " + std::to_string(ct),
          data_id,
          slave,
          R"({"appSetting": {"b_mode": "3", "ct": )" + std::to_string(ct) +
              R"(}, "modbusSetting": {"slave_address": )" + std::to_string(slave) +
              R"(, "response_timeout_ms": 150},
              "thresholdSetting": {"100200303002": {"SignalName": "Uc", "NMAlarmID": 9,
                                                    "ID": 100200303, "SignalNumber": 1}}})",
          "ini/mobile/pmx4410tq.yaml",
          kMobileRules,
          {{"100200301001", 2}, {"100200303002", 1}},
          {{"100200301001", 250}, {"100200303002", 190}},
          {},
          std::move(rounds)};
}

// Slaves behind a memory line: each answers its requests from the registers
// of its current round, 5 ms after the request.
struct Wire : MemoryLink {
  std::map<int, std::map<uint16_t, uint16_t>> registers;

  void load(int slave, const std::array<uint32_t, 6>& values) {
    auto& r = registers[slave];
    // Each value fills two registers with the high word first, from 366 to 377 in the order Ua,
    // Ub, Uc, Ia, Ib, Ic. 230 V is 2300000 or 0x231860, so register 366 holds 0x0023 and 367 holds
    // 0x1860.
    for (int i = 0; i < 6; ++i) {
      r[static_cast<uint16_t>(366 + 2 * i)] = static_cast<uint16_t>(values[i] >> 16);
      r[static_cast<uint16_t>(367 + 2 * i)] = static_cast<uint16_t>(values[i] & 0xFFFF);
    }
    // Two of these three registers depend on the slave number, so their content differs between
    // the meters on one bus.
    r[7] = static_cast<uint16_t>(slave);
    r[4096] = 0x0001;
    r[4145] = static_cast<uint16_t>(0x100 + slave);
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    if (!MemoryLink::send(bytes, length)) return false;
    const auto found = registers.find(bytes[0]);
    // A request to a slave with no registers counts as sent but gets no reply, as on a real line
    // where nobody has that address.
    if (found == registers.end()) return true;
    // The first register and the count are two bytes each, high byte first: 01 6E asks for
    // register 366.
    const auto first = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    const auto count = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < count; ++i) {
      const auto it = found->second.find(static_cast<uint16_t>(first + i));
      // Registers never loaded read as 0, so the reply always has as many values as were asked
      // for, even when the requested range has gaps.
      values.push_back(it == found->second.end() ? 0 : it->second);
    }
    schedule(5ms, rtu::read_response(bytes[0], values));
    return true;
  }
};

struct DlCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
  }
};

// The plug-in, loaded as the host loads it.
class Plugin {
 public:
  // `RTLD_NOW` makes an unresolved symbol fail here and not in the middle of a test, and
  // `RTLD_LOCAL` keeps the plug-in's symbols from serving libraries loaded later. If the
  // constructor throws further down, the members already built still close the library.
  Plugin() : library_(dlopen(PMX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (!library_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto entry = reinterpret_cast<GetProvidersFn>(dlsym(library_.get(), "get_providers"));
    if (entry == nullptr) throw std::runtime_error("no get_providers");
    providers_ = entry();
    factory_ = dynamic_cast<ORNSPDeviceProvider*>(providers_.at(0).get());
    if (factory_ == nullptr) throw std::runtime_error("no serial-port device provider");
  }
  // The caller owns the device, but its code lives in the library, so it must be destroyed before
  // the `Plugin`. The tests declare the plug-in first for that reason.
  std::unique_ptr<ORNSPDevice> create() const {
    return std::unique_ptr<ORNSPDevice>(factory_->create());
  }

 private:
  // Must stay the first member: members are destroyed in reverse order, so the providers are
  // released while the code of their destructors is still loaded. `factory_` only points into the
  // first provider and owns nothing.
  std::unique_ptr<void, DlCloser> library_;
  std::vector<std::shared_ptr<Provider>> providers_;
  ORNSPDeviceProvider* factory_ = nullptr;
};

// A working directory per meter for its rule file, removed at the end.
class Folders {
 public:
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "pmx-shared-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so the string must be writable, and it holds
    // the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Folders() {
    // The overload with an error code reports failure without throwing, which a destructor needs.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path make(const Meter& meter, const std::string& run) const {
    // The run label and data id together keep folders apart, for example `together/22`. Two meters
    // with the same data id in one run would overwrite each other's rule file.
    const fs::path folder = root_ / run / std::to_string(meter.data_id);
    fs::create_directories((folder / meter.rule_path).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before a device looks for it.
    std::ofstream(folder / meter.rule_path) << meter.rule_text;
    return folder;
  }

 private:
  fs::path root_;
};

// A device made, given its host tables and initialised in its own folder, as
// the host does it, one after another on one thread.
std::unique_ptr<ORNSPDevice> start(const Plugin& plugin, const Meter& meter, const fs::path& folder,
                                   const std::shared_ptr<ORNController>& controller) {
  std::unique_ptr<ORNSPDevice> device = plugin.create();
  // The host tables have to be in place before `Init`, as the host fills them in that order.
  device->alarm_levels = meter.alarm_levels;
  device->alarm_values = meter.alarm_values;
  for (const std::string& id : meter.reported_ids)
    device->ao_report_settings[id].abs_enabled = true;
  // The rule-file search uses paths relative to `./ini`, so the meter's folder has to be the
  // working directory during `Init`. That directory belongs to the whole process, which is why
  // devices are never started on two threads at once.
  const fs::path started = fs::current_path();
  fs::current_path(folder);
  // Only one stdout capture can be active at a time, so callers must start their devices before
  // they begin a capture of their own.
  testing::internal::CaptureStdout();
  const bool ok = device->Init(controller, meter.data_id, parse(meter.settings));
  testing::internal::GetCapturedStdout();
  fs::current_path(started);
  EXPECT_TRUE(ok) << meter.name;
  return device;
}

// Every host call of `device`, in order, with all it carried.
std::vector<std::string> transcript(const RecordingController& c, const ORNVDevice* device) {
  std::vector<std::string> lines;
  // The log holds only the names of the calls; the arguments are in one list per kind. This counts
  // how many of each kind have been passed, so a log of send_sp, history, send_sp reads entries 0,
  // 0 and 1.
  std::map<std::string, std::size_t> next;
  for (const std::string& call : c.log) {
    const std::size_t i = next[call]++;
    std::ostringstream line;
    const ORNVDevice* by = nullptr;
    if (call == "send_sp") {
      const auto& s = c.send_sp_calls[i];
      by = s.device;
      line << "send_sp " << s.id << " " << hex(s.bytes, true) << " " << s.urgent;
    } else if (call == "history") {
      const auto& h = c.history_calls[i];
      by = h.device;
      line << "history " << hex(h.bytes, true);
    } else if (call == "threshold") {
      const auto& t = c.threshold_calls[i];
      by = t.device;
      line << "threshold " << t.id << " " << t.text << " " << t.value << " " << t.kind;
    } else if (call == "threshold_bool") {
      const auto& t = c.threshold_bool_calls[i];
      by = t.device;
      line << "threshold_bool " << t.level << " " << t.id << " " << t.alarm_id << " " << t.caption
           << " " << t.detail << " " << t.active << " " << t.kind;
    } else if (call == "ao_report") {
      const auto& a = c.ao_report_calls[i];
      by = a.device;
      line << "ao_report " << a.id << " " << a.value;
    } else if (call == "batch") {
      const auto& b = c.batch_calls[i];
      by = b.device;
      line << "batch " << b.results.size();
    } else if (call == "link_error") {
      const auto& l = c.link_error_calls[i];
      by = l.device;
      line << "link_error " << link_fault_name(l.kind) << " " << l.detail;
    }
    // The filter comes last because the counters must also advance over the other device's calls.
    // A kind of call not handled above leaves `by` null and so adds no line.
    if (by == device) lines.push_back(line.str());
  }
  return lines;
}

// What a device answers to the value queries after a round.
std::string answers(const ORNSPDevice& device) {
  std::string text;
  for (const char* name : {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"}) {
    try {
      text += std::string(name) + "=" + std::to_string(device.Get_Value(0, name)) + " ";
    } catch (const std::exception& refusal) {
      // A refused query is part of the answer, so the two runs must also refuse the same names
      // with the same text.
      text += std::string(name) + ": " + refusal.what() + " ";
    }
  }
  return text;
}

struct Outcome {
  std::vector<std::string> calls;
  std::vector<std::string> answers;
};

// Runs `meters` on one bus, each meter's rounds in turn every cycle.
std::vector<Outcome> run_on_one_bus(const Plugin& plugin, const Folders& folders,
                                    const std::vector<Meter>& meters, const std::string& run) {
  // All meters report to one controller, as under one host; `transcript` later separates their
  // calls by device pointer.
  auto controller = std::make_shared<RecordingController>();
  auto wire = std::make_shared<Wire>();
  ModbusBus bus(wire);
  std::vector<std::unique_ptr<ORNSPDevice>> devices;
  for (const Meter& meter : meters) {
    devices.push_back(start(plugin, meter, folders.make(meter, run), controller));
    auto* master = dynamic_cast<SPModbus*>(devices.back().get());
    if (master == nullptr) throw std::runtime_error("the device is no Modbus master");
    bus.attach(*master);
  }
  std::vector<Outcome> outcomes(meters.size());
  testing::internal::CaptureStdout();
  // Rounds are the outer loop, so two meters alternate: first, second, first, second. State that
  // leaked from one device would then reach the other between its own rounds.
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t m = 0; m < meters.size(); ++m) {
      wire->load(meters[m].slave, meters[m].rounds[static_cast<std::size_t>(round)]);
      auto& master = dynamic_cast<SPModbus&>(*devices[m]);
      // Starts the refresh and drives the bus until the exchange has ended, for at most 10 s on
      // the wire's own clock. Ending idle means the round finished before the next meter gets its
      // turn.
      const auto end = bus.transact(
          master, [&] { devices[m]->RefreshStatus(); }, wire->clock + 10s);
      EXPECT_EQ(end, ModbusBus::End::idle) << meters[m].name;
      outcomes[m].answers.push_back(answers(*devices[m]));
    }
  }
  testing::internal::GetCapturedStdout();
  for (std::size_t m = 0; m < meters.size(); ++m)
    outcomes[m].calls = transcript(*controller, devices[m].get());
  return outcomes;
}

// Runs one meter on a line of its own on the calling thread. Nothing here is
// shared with another thread but the plug-in.
Outcome run_alone(std::unique_ptr<ORNSPDevice> device, const Meter& meter,
                  const std::shared_ptr<RecordingController>& controller,
                  const std::shared_ptr<Wire>& wire) {
  ModbusBus bus(wire);
  auto& master = dynamic_cast<SPModbus&>(*device);
  bus.attach(master);
  Outcome outcome;
  // Repeats the steps of the one-bus run for a single meter, so the results can be compared
  // directly. It does not capture stdout, because a capture covers the whole process; the caller
  // holds one around both threads.
  for (const auto& values : meter.rounds) {
    wire->load(meter.slave, values);
    bus.transact(
        master, [&] { device->RefreshStatus(); }, wire->clock + 10s);
    outcome.answers.push_back(answers(*device));
  }
  outcome.calls = transcript(*controller, device.get());
  return outcome;
}

struct Pair {
  const char* name;
  Meter first;
  Meter second;
};

// Within a pair the meters differ in mode, data id, slave, ratio, rules and readings. In the first
// pair both read `ini/unicom/pmx4410tq.ini`, with different content in each folder, so rules
// shared by file name would show.
std::vector<Pair> pairs() {
  return {
      {"mode 1 beside mode 5", mode1(11, 1, 1, kUnicomRules, kSwings),
       mode5(22, 2, 40, kOtherSwings)},
      {"mode 3 beside mode 1 with another rule file", mode3(33, 7, 5, kSwings),
       mode1(44, 9, 200, kOtherUnicomRules, kOtherSwings)},
  };
}

TEST(SharedNothing, DevicesTakingTurnsOnOneBusActAsEachDoesAlone) {
  Plugin plugin;
  Folders folders;
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.name);
    // Each run creates new devices, so the runs alone give a baseline that carries no device state
    // over into the run together.
    const auto alone_first = run_on_one_bus(plugin, folders, {pair.first}, "alone-first");
    const auto alone_second = run_on_one_bus(plugin, folders, {pair.second}, "alone-second");
    const auto together = run_on_one_bus(plugin, folders, {pair.first, pair.second}, "together");
    // Each round's record is published and stored.
    ASSERT_GE(alone_first[0].calls.size(), 2u * kRounds);
    EXPECT_EQ(together[0].calls, alone_first[0].calls);
    EXPECT_EQ(together[0].answers, alone_first[0].answers);
    EXPECT_EQ(together[1].calls, alone_second[0].calls);
    EXPECT_EQ(together[1].answers, alone_second[0].answers);
    // The two meters differ, so equal transcripts are no accident.
    EXPECT_NE(alone_first[0].calls, alone_second[0].calls);
  }
}

// The host may drive each device on a thread of its own. Built with
// ThreadSanitizer (scripts/test-tsan.sh), a race on anything the devices
// share is reported here.
TEST(SharedNothing, DevicesOnTwoThreadsActAsEachDoesAlone) {
  Plugin plugin;
  Folders folders;
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.name);
    const auto alone_first = run_on_one_bus(plugin, folders, {pair.first}, "alone-first");
    const auto alone_second = run_on_one_bus(plugin, folders, {pair.second}, "alone-second");

    // The settings steps run one after another, each in its folder; then the
    // rounds run on two threads at once.
    const std::vector<const Meter*> meters{&pair.first, &pair.second};
    // Every device gets its own controller and wire, so the recording side adds no sharing between
    // the threads.
    std::vector<std::shared_ptr<RecordingController>> controllers;
    std::vector<std::shared_ptr<Wire>> wires;
    std::vector<std::unique_ptr<ORNSPDevice>> devices;
    for (const Meter* meter : meters) {
      controllers.push_back(std::make_shared<RecordingController>());
      wires.push_back(std::make_shared<Wire>());
      devices.push_back(start(plugin, *meter, folders.make(*meter, "threads"), controllers.back()));
    }
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves.
    std::vector<Outcome> outcomes(2);
    testing::internal::CaptureStdout();
    {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
          // The device moves into the call and is destroyed there, which is why `run_alone` takes
          // the transcript, matched by device pointer, before it returns.
          outcomes[i] = run_alone(std::move(devices[i]), *meters[i], controllers[i], wires[i]);
        });
      // Both threads must have ended before the capture is closed and the outcomes are read; the
      // join also makes their writes visible here.
      for (std::thread& thread : threads) thread.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcomes[0].calls, alone_first[0].calls);
    EXPECT_EQ(outcomes[0].answers, alone_first[0].answers);
    EXPECT_EQ(outcomes[1].calls, alone_second[0].calls);
    EXPECT_EQ(outcomes[1].answers, alone_second[0].answers);
  }
}

}  // namespace
