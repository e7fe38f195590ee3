// Whole polling rounds of the meter on arbitrary input: register values, CT
// ratio, carrier mode, wired phases and host tables (NaN and infinities
// included) from the input; rounds answered whole, in pieces or broken by a
// link fault; value queries and cache restores with arbitrary bytes in between.
//
// What must hold:
//   - a round that completes publishes and stores one record, and that record
//     is the registers of that round, the current-derived fields times the CT
//     ratio (the low 32 bits), the device's data identifier first;
//   - a round broken by a link fault publishes and stores nothing, and the
//     record the device serves stays the last one it published;
//   - a CT ratio outside 1..32767 is never applied;
//   - a value query answers the last published record's value or throws
//     std::out_of_range; nothing else escapes;
//   - a cache restore takes exactly 119 bytes and publishes them (time stamp
//     apart), and refuses any other length without publishing.
//
// Input: a settings byte, the CT ratio (4 bytes, signed), host-table entries,
// then operations until the input ends. Settings byte:
//   bits 0-2  carrier mode (0..7)
//   bits 3-5  phases A, B, C not wired
//   bit  6    the CT ratio taken as given; otherwise folded into 1..32767
//   bit  7    the CT ratio written as JSON text instead of a number
// Host tables: a count byte (0..15), then per entry an id byte (one of the
// meter's alarm ids), a level byte and a 4-byte float (any bit pattern).
// Operations (one byte, low 2 bits the kind):
//   0  a whole round: 54 register words; bits 2-3 how replies are cut
//   1  a broken round: 54 register words, then the block (0..4) and the fault
//      (0 bad CRC, 1 exception reply, 2 wrong slave, 3 wrong byte count,
//      4 time-out, 5 reply cut short then time-out)
//   2  a value query: a name byte (one of Ua..Ic, or the next bytes up to NUL)
//   3  a cache restore: a length byte (119 means the whole record), then bytes
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "driver/pmx4410tq.h"
#include "fuzz_support.h"
#include "support/memory_link.h"
#include "support/recording_controller.h"
#include "support/rtu_frames.h"

namespace {

constexpr std::size_t kRecordSize = sizeof(PMX4410TQ_Data_t);
constexpr std::size_t kStampOffset = offsetof(PMX4410TQ_Data_t, ttime);
constexpr unsigned int kDataId = 4410;

struct Block {
  uint16_t first;
  uint16_t count;
};
constexpr Block kBlocks[] = {{7, 4}, {366, 44}, {4096, 2}, {4144, 2}, {4192, 2}};
constexpr std::size_t kRegisterWords = 54;

const char* const kAlarmIds[] = {"321610401001", "321610101001", "321610401002", "321610201001",
                                 "321610401003", "321610301001", "121230010010", "121230020010",
                                 "321415001",    "p41_44_0"};

float float_from(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t read_u32(fuzz::Script& script) {
  const uint32_t high = script.word();
  return high << 16 | script.word();
}

// The record a round over `words` must publish (time stamp left zero).
std::vector<uint8_t> expected_record(const std::vector<uint16_t>& words, int32_t ct_ratio) {
  PMX4410TQ_Data_t record{};
  store_u32(record.data_id, kDataId);
  for (std::size_t i = 0; i < 4; ++i) store_u16(record.r7_10, 2 * i, words[i]);
  const uint16_t* block2 = &words[4];
  const auto pair = [](const uint16_t* at) { return static_cast<uint32_t>(at[0]) << 16 | at[1]; };
  const auto ratio = static_cast<uint32_t>(ct_ratio);
  uint8_t(*const pairs[18])[4] = {
      &record.Ua,       &record.Ub,       &record.Uc,       &record.Ia,       &record.Ib,
      &record.Ic,       &record.r378_379, &record.r380_381, &record.r382_383, &record.r384_385,
      &record.r386_387, &record.r388_389, &record.r390_391, &record.r392_393, &record.r394_395,
      &record.r396_397, &record.r398_399, &record.r400_401};
  for (std::size_t i = 0; i < 18; ++i) {
    const uint32_t raw = pair(block2 + 2 * i);
    store_u32(*pairs[i], i < 3 ? raw : raw * ratio);
  }
  for (std::size_t i = 0; i < 8; ++i) store_u16(record.r402_409, 2 * i, block2[36 + i]);
  store_u32(record.r4096_4097, pair(&words[48]) * ratio);
  store_u32(record.r4144_4145, pair(&words[50]) * ratio);
  store_u32(record.r4192_4193, pair(&words[52]) * ratio);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + kRecordSize);
}

bool same_but_stamp(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.size() == kRecordSize && b.size() == kRecordSize &&
         std::memcmp(a.data(), b.data(), kStampOffset) == 0;
}

class Bench {
 public:
  Bench() : controller_(std::make_shared<RecordingController>()) {
    link_ = std::make_shared<MemoryLink>();
    device_ = std::make_unique<PMX4410TQ>();
    device_->attach_link(link_);
  }

  // Hands the settings over; false when the device refused them.
  bool init(const Json::Value& settings) {
    try {
      return device_->Init(controller_, kDataId, settings);
    } catch (const std::exception&) {
      return false;
    }
  }

  PMX4410TQ& device() { return *device_; }
  ORNVDevice& host_view() { return *device_; }
  const RecordingController& controller() const { return *controller_; }

  std::size_t published() const { return controller_->send_sp_calls.size(); }

  // Answers each request of one round from `words`; `broken_block` (0..4) gets
  // `fault` instead of its reply. Returns false when the device stopped asking
  // before the round could be answered whole.
  bool round(const std::vector<uint16_t>& words, unsigned int cut, int broken_block,
             unsigned int fault) {
    std::size_t answered = link_->sent.size();
    device_->RefreshStatus();
    // After a fault the master holds the request until the line is quiet.
    SPModbus::Clock::time_point quiet_end;
    if (answered == link_->sent.size() && device_->response_deadline(quiet_end)) {
      link_->clock = std::max(link_->clock, quiet_end);
      device_->check_response_timeout(link_->clock);
    }
    while (answered < link_->sent.size()) {
      const std::vector<uint8_t>& request = link_->sent[answered++];
      const auto first = static_cast<uint16_t>(request.at(2) << 8 | request.at(3));
      const auto count = static_cast<uint16_t>(request.at(4) << 8 | request.at(5));
      int block = -1;
      for (int b = 0; b < 5; ++b) {
        if (kBlocks[b].first == first && kBlocks[b].count == count) block = b;
      }
      fuzz::require(block >= 0, "the device asked for registers outside its five blocks");
      std::vector<uint16_t> values;
      std::size_t offset = 0;
      for (int b = 0; b < block; ++b) offset += kBlocks[b].count;
      values.assign(words.begin() + static_cast<std::ptrdiff_t>(offset),
                    words.begin() + static_cast<std::ptrdiff_t>(offset + count));
      std::vector<uint8_t> reply = rtu::read_response(1, values);
      if (block == broken_block) {
        switch (fault % 6) {
          case 0:
            reply.back() ^= 0x5A;
            break;
          case 1:
            reply = rtu::exception_response(1, 4);
            break;
          case 2:
            reply[0] = 2;
            reply = rtu::with_crc({reply.begin(), reply.end() - 2});
            break;
          case 3:
            reply[2] = static_cast<uint8_t>(reply[2] + 2);
            reply = rtu::with_crc({reply.begin(), reply.end() - 2});
            break;
          case 4:
            reply.clear();
            break;
          default:
            reply.resize(reply.size() / 2);
            break;
        }
        feed(reply, cut);
        device_->check_response_timeout(SPModbus::Clock::now() + std::chrono::hours(1));
        return true;
      }
      feed(reply, cut);
    }
    return false;
  }

 private:
  void feed(std::vector<uint8_t> bytes, unsigned int cut) {
    if (bytes.empty()) return;
    switch (cut % 3) {
      case 0:
        device_->process(bytes.data(), bytes.size());
        break;
      case 1:
        for (auto& byte : bytes) device_->process(&byte, 1);
        break;
      default: {
        const std::size_t half = bytes.size() / 2;
        device_->process(bytes.data(), half);
        device_->process(bytes.data() + half, bytes.size() - half);
        break;
      }
    }
  }

  std::shared_ptr<RecordingController> controller_;
  std::shared_ptr<MemoryLink> link_;
  std::unique_ptr<PMX4410TQ> device_;
};

float scaled(const std::vector<uint8_t>& record, std::size_t offset) {
  const uint32_t raw = static_cast<uint32_t>(record[offset]) |
                       static_cast<uint32_t>(record[offset + 1]) << 8 |
                       static_cast<uint32_t>(record[offset + 2]) << 16 |
                       static_cast<uint32_t>(record[offset + 3]) << 24;
  return static_cast<float>(raw) / 10000.0f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  const uint8_t flags = script.byte();
  const auto ct_given = static_cast<int32_t>(read_u32(script));
  const bool ct_as_given = (flags & 64u) != 0;
  const int32_t ct =
      ct_as_given ? ct_given : static_cast<int32_t>(static_cast<uint32_t>(ct_given) % 32767u + 1);

  Json::Value settings;
  Json::Value& app = settings["appSetting"];
  app["b_mode"] = flags & 7u;
  if ((flags & 128u) != 0) {
    app["ct"] = std::to_string(ct);
  } else {
    app["ct"] = ct;
  }
  app["has_a"] = (flags & 8u) != 0 ? 0 : 1;
  app["has_b"] = (flags & 16u) != 0 ? 0 : 1;
  app["has_c"] = (flags & 32u) != 0 ? 0 : 1;

  Bench bench;
  if (!bench.init(settings)) return 0;
  const int32_t ratio = bench.device().ct_ratio;
  fuzz::require(ratio >= 1 && ratio <= 32767, "a CT ratio outside 1..32767 was taken");
  fuzz::require(!(ct >= 1 && ct <= 32767) || ratio == ct, "the CT ratio read is not the one given");

  ORNVDevice& host = bench.host_view();
  const unsigned int entries = script.byte() % 16u;
  for (unsigned int i = 0; i < entries; ++i) {
    const std::string id = kAlarmIds[script.byte() % std::size(kAlarmIds)];
    const int level = static_cast<int8_t>(script.byte());
    const float value = float_from(read_u32(script));
    host.alarm_levels[id] = level;
    host.alarm_values[id] = value;
    ORNVDevice::BAOSetting report;
    report.abs_enabled = (level & 1) != 0;
    report.abs_delta = value;
    report.last_value = float_from(~static_cast<uint32_t>(level));
    host.ao_report_settings[id] = report;
  }

  std::vector<uint8_t> last_published;
  while (!script.done()) {
    const uint8_t op = script.byte();
    const std::size_t before = bench.published();
    const std::size_t stored_before = bench.controller().history_calls.size();
    switch (op & 3u) {
      case 0:
      case 1: {
        std::vector<uint16_t> words(kRegisterWords);
        for (auto& word : words) word = script.word();
        const bool broken = (op & 3u) == 1;
        const int block = broken ? script.byte() % 5 : -1;
        const unsigned int fault = broken ? script.byte() : 0u;
        const bool answered_whole = !bench.round(words, (op >> 2) & 3u, block, fault);
        if (broken) {
          fuzz::require(bench.published() == before &&
                            bench.controller().history_calls.size() == stored_before,
                        "a broken round published or stored a record");
        } else if (answered_whole) {
          fuzz::require(bench.published() == before + 1 &&
                            bench.controller().history_calls.size() == stored_before + 1,
                        "a whole round did not publish and store one record");
          last_published = bench.controller().send_sp_calls.back().bytes;
          fuzz::require(same_but_stamp(last_published, expected_record(words, ratio)),
                        "the published record is not the round's registers times the CT ratio");
          fuzz::require(bench.controller().history_calls.back().bytes == last_published,
                        "the stored record differs from the published one");
        }
        break;
      }
      case 2: {
        static const char* const kNames[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};
        const uint8_t pick = script.byte();
        std::string name;
        if (pick < 6 * 32) {
          name = kNames[pick % 6];
        } else {
          const std::vector<uint8_t> text = script.bytes_until(0);
          name.assign(text.begin(), text.end());
        }
        try {
          const float value = host.Get_Value(0, name);
          std::size_t index = 0;
          while (index < 6 && name != kNames[index]) ++index;
          fuzz::require(index < 6, "a value query answered for an unknown name");
          fuzz::require(!last_published.empty(), "a value query answered before any record");
          const float expected = scaled(last_published, offsetof(PMX4410TQ_Data_t, Ua) + 4 * index);
          fuzz::require(value == expected || (std::isnan(value) && std::isnan(expected)),
                        "a value query answered other than the last published record");
        } catch (const std::out_of_range&) {
        }
        break;
      }
      default: {
        const uint8_t length_byte = script.byte();
        const int length = length_byte == 119 ? 119 : static_cast<int8_t>(length_byte);
        const std::vector<uint8_t> bytes = script.bytes(length > 0 ? std::size_t(length) : 0);
        std::vector<uint8_t> whole = bytes;
        whole.resize(kRecordSize);
        // The cache holds this device's own records.
        PMX4410TQ_Data_t own{};
        store_u32(own.data_id, kDataId);
        std::memcpy(whole.data(), own.data_id, sizeof own.data_id);
        const bool taken = host.LoadFromCache(whole.data(), length);
        if (length == 119) {
          fuzz::require(taken && bench.published() == before + 1,
                        "a whole cached record was not restored");
          last_published = bench.controller().send_sp_calls.back().bytes;
          fuzz::require(same_but_stamp(last_published, whole),
                        "the restored record differs from the cached bytes");
        } else {
          fuzz::require(!taken && bench.published() == before,
                        "a cached record of the wrong length was taken");
        }
        break;
      }
    }
  }
  return 0;
}
