#include "driver/pmx4410tq.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

// A register pair: the first (lower-addressed) register is the high half.
uint32_t register_pair(uint16_t first, uint16_t second) {
  return static_cast<uint32_t>(first) << 16 | second;
}

constexpr float kVoltageFloor = 120.0f;
constexpr long kMaxCtRatio = 32767;

// A CT ratio: a whole number from 1 to 32767, given as a JSON integer or real
// (5, 5.0) or as decimal text with optional blanks (spaces, tabs) around it,
// an optional "+" and an optional fraction of zeros (" 10", "+10", "10.0").
// Anything else, booleans, fractions and exponents included, is no ratio.
std::optional<int16_t> ct_ratio_of(const Json::Value& value) {
  long ratio = 0;
  if (value.type() == Json::intValue || value.type() == Json::uintValue) {
    if (!value.isInt64()) return std::nullopt;  // beyond 64 bits: far out of range
    const Json::Int64 n = value.asInt64();
    if (n < 1 || n > kMaxCtRatio) return std::nullopt;
    ratio = static_cast<long>(n);
  } else if (value.type() == Json::realValue) {
    const double d = value.asDouble();
    if (!(d >= 1.0 && d <= static_cast<double>(kMaxCtRatio)) || d != std::floor(d))
      return std::nullopt;
    ratio = static_cast<long>(d);
  } else if (value.isString()) {
    const std::string text = value.asString();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && blank(text[i])) ++i;
    while (end > i && blank(text[end - 1])) --end;
    if (i < end && text[i] == '+') ++i;
    const std::size_t digits_begin = i;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
      ratio = ratio * 10 + (text[i] - '0');
      if (ratio > kMaxCtRatio) return std::nullopt;
    }
    if (i == digits_begin) return std::nullopt;
    if (i < end && text[i] == '.') {
      const std::size_t zeros_begin = ++i;
      while (i < end && text[i] == '0') ++i;
      if (i == zeros_begin) return std::nullopt;
    }
    if (i != end || ratio < 1) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return static_cast<int16_t>(ratio);
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The part of the record a round reads: bytes 4..111, between the data
// identifier and the time stamp.
constexpr std::size_t kRoundBegin = offsetof(PMX4410TQ_Data_t, r7_10);
constexpr std::size_t kRoundEnd = offsetof(PMX4410TQ_Data_t, ttime);

}  // namespace

PMX4410TQ::PMX4410TQ() {
  device_type_ = "pmx4410tq";
  baud_rate = 9600;
  port_flag = true;
}

PMX4410TQ::~PMX4410TQ() = default;

bool PMX4410TQ::InitSetting(const Json::Value& settings) {
  // The identifier first, whatever the later steps do: a host that keeps
  // polling after a refused step still gets records that name the device.
  unidata::store_data_id(data_.data_id, DataId());
  const Json::Value& app = settings["appSetting"];
  const bool has_app = !app.isNull() && app.type() == Json::objectValue;
  std::optional<int16_t> ratio;
  if (has_app && !app["ct"].isNull()) {
    // A ratio of 0 or below, or beyond 16 bits, would publish and serve wrong
    // currents; the ratio in force stays.
    ratio = ct_ratio_of(app["ct"]);
    if (!ratio) {
      std::cout << "appSetting: \"ct\" must be a whole number from 1 to 32767, got "
                << json_text(app["ct"]) << std::endl;
      return false;
    }
  }
  if (has_app) {
    if (ratio) ct_ratio = *ratio;
    struct Flag {
      const char* key;
      bool& member;
    };
    for (const Flag& flag : {Flag{"has_a", has_a}, Flag{"has_b", has_b}, Flag{"has_c", has_c}}) {
      const Json::Value& value = app[flag.key];
      if (!value.isNull()) flag.member = unidata::text_to_int(value.asString()) != 0;
    }
  }
  return UniDataDevice::InitSetting(settings);
}

int PMX4410TQ::RefreshStatus() {
  ORNSPDevice::RefreshStatus();
  poll_step = 1;
  final_block_requested_ = false;
  round_ = PMX4410TQ_Data_t{};
  modbus_read_registers(7, 4);
  return 1;
}

int PMX4410TQ::process_payload(SPModbus::tab_type table, unsigned long) {
  std::cout << "PMX4410TQ::process_payload len" << std::endl;
  if (table != SPModbus::tab_holding_registers) return 1;
  const auto& r = register_table;
  switch (poll_step) {
    case 1:
      for (std::size_t i = 0; i < 4; ++i) store_u16(round_.r7_10, 2 * i, r[i]);
      poll_step = 2;
      modbus_read_registers(366, 44);
      return 1;
    case 2: {
      // Registers 366..401: eighteen pairs, Ua first, in record order.
      uint8_t(*const pairs[18])[4] = {
          &round_.Ua,       &round_.Ub,       &round_.Uc,       &round_.Ia,       &round_.Ib,
          &round_.Ic,       &round_.r378_379, &round_.r380_381, &round_.r382_383, &round_.r384_385,
          &round_.r386_387, &round_.r388_389, &round_.r390_391, &round_.r392_393, &round_.r394_395,
          &round_.r396_397, &round_.r398_399, &round_.r400_401};
      for (std::size_t i = 0; i < 18; ++i)
        store_u32(*pairs[i], register_pair(r[2 * i], r[2 * i + 1]));
      for (std::size_t i = 0; i < 8; ++i) store_u16(round_.r402_409, 2 * i, r[36 + i]);
      poll_step = 3;
      modbus_read_registers(4096, 2);
      return 1;
    }
    case 3:
      store_u32(round_.r4096_4097, register_pair(r[0], r[1]));
      poll_step = 4;
      modbus_read_registers(4144, 2);
      return 1;
    case 4:
      store_u32(round_.r4144_4145, register_pair(r[0], r[1]));
      poll_step = 5;
      final_block_requested_ = true;
      modbus_read_registers(4192, 2);
      return 1;
    case 5:
      // Only the answer to this round's last request completes it; a second one
      // would scale and publish the record again.
      if (!final_block_requested_) return 1;
      final_block_requested_ = false;
      store_u32(round_.r4192_4193, register_pair(r[0], r[1]));
      apply_ct_ratio();
      std::memcpy(reinterpret_cast<uint8_t*>(&data_) + kRoundBegin,
                  reinterpret_cast<const uint8_t*>(&round_) + kRoundBegin, kRoundEnd - kRoundBegin);
      RoundDone();
      return 0;
    default:
      return 1;
  }
}

void PMX4410TQ::apply_ct_ratio() {
  uint8_t(*const scaled_fields[18])[4] = {
      &round_.Ia,         &round_.Ib,         &round_.Ic,        &round_.r378_379, &round_.r380_381,
      &round_.r382_383,   &round_.r384_385,   &round_.r386_387,  &round_.r388_389, &round_.r390_391,
      &round_.r392_393,   &round_.r394_395,   &round_.r396_397,  &round_.r398_399, &round_.r400_401,
      &round_.r4096_4097, &round_.r4144_4145, &round_.r4192_4193};
  // The low 32 bits of the reading times the sign-extended ratio.
  const auto ratio = static_cast<uint32_t>(static_cast<int32_t>(ct_ratio));
  for (auto* field : scaled_fields) store_u32(*field, load_u32(*field) * ratio);
}

float PMX4410TQ::scaled(const uint8_t (&field)[4]) {
  return static_cast<float>(load_u32(field)) / 10000.0f;
}

float PMX4410TQ::Get_Value(unsigned int, const std::string& name) const {
  if (!data_valid) throw std::out_of_range("数据未就绪");
  // Aged on the monotonic clock: a wall clock stepped back must not make an old
  // reading fresh. 60 whole seconds still pass.
  const std::optional<long long> age = seconds_since_round();
  if (!age || *age > 60) throw std::out_of_range("数据已超时");
  if (name == "Ua") return scaled(data_.Ua);
  if (name == "Ub") return scaled(data_.Ub);
  if (name == "Uc") return scaled(data_.Uc);
  if (name == "Ia") return scaled(data_.Ia);
  if (name == "Ib") return scaled(data_.Ib);
  if (name == "Ic") return scaled(data_.Ic);
  throw std::out_of_range("不支持变量");
}

void PMX4410TQ::RunCheckThreshold() {
  std::cout << "b_mode_:" << b_mode_ << std::endl;
  const float ua = scaled(data_.Ua);
  const float ub = scaled(data_.Ub);
  const float uc = scaled(data_.Uc);
  const bool power_fail = (has_a && ua < kVoltageFloor) || (has_b && ub < kVoltageFloor) ||
                          (has_c && uc < kVoltageFloor);
  const auto detail = [&](const char* prefix) {
    std::string text = prefix;
    unidata::append_float_text(text, ua);
    text += " UB:";
    unidata::append_float_text(text, ub);
    text += " UC:";
    unidata::append_float_text(text, uc);
    return text;
  };

  if (b_mode_ == 1) {
    CheckThresholdBool(1, "p41_44_0", "321415001", "输入电源中断", detail("输入电源中断 UA:"),
                       power_fail, 1);
    // Made once: the checks run every round.
    static const std::string kNoText;
    static const std::string kPhaseIds[3][2] = {{"321610401001", "321610101001"},
                                                {"321610401002", "321610201001"},
                                                {"321610401003", "321610301001"}};
    const struct {
      bool wired;
      float volts;
    } phases[] = {{has_a, ua}, {has_b, ub}, {has_c, uc}};
    for (int i = 0; i < 3; ++i) {
      if (!phases[i].wired) continue;
      for (const std::string& id : kPhaseIds[i]) {
        CheckThreshold(id, kNoText, phases[i].volts, 1);
        CheckAOReport(id, id, phases[i].volts);
      }
    }
  } else if (b_mode_ == 2) {
    const int mains_level = alarm_levels["121230010010"];
    if (mains_level != 0) {
      CheckThresholdBool(mains_level, "121230010010", "121230010010", "智能电表交流输入停电告警",
                         detail("输入电源中断 UA:"), power_fail, 1);
    }
    const int phase_level = alarm_levels["121230020010"];
    if (phase_level != 0) {
      CheckThresholdBool(phase_level, "121230020010", "121230020010", "智能电表交流输入缺单相告警",
                         detail("缺单相告警 UA:"), power_fail, 1);
    }
  }
}

void PMX4410TQ::GenJsonData() {
  // An unwired phase has no value: a rule on it must report nothing, not 0 V.
  const struct {
    const char* name;
    bool wired;
    const uint8_t (&field)[4];
  } values[] = {{"Ia", has_a, data_.Ia}, {"Ib", has_b, data_.Ib}, {"Ic", has_c, data_.Ic},
                {"Ua", has_a, data_.Ua}, {"Ub", has_b, data_.Ub}, {"Uc", has_c, data_.Uc}};
  for (const auto& v : values) {
    if (v.wired) {
      live_values[v.name] = static_cast<double>(scaled(v.field));
    } else if (live_values.isObject()) {
      live_values.removeMember(v.name);
    }
  }
}

ORNSPDevice* PMX4410TQProvider::create() const {
  return new PMX4410TQ();
}
