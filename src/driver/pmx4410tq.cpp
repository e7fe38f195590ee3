#include "driver/pmx4410tq.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace {

// A register pair: the first (lower-addressed) register is the high half.
uint32_t register_pair(uint16_t first, uint16_t second) {
  return static_cast<uint32_t>(first) << 16 | second;
}

constexpr float kVoltageFloor = 120.0f;

}  // namespace

PMX4410TQ::PMX4410TQ() {
  device_type_ = "pmx4410tq";
  baud_rate = 9600;
  port_flag = true;
}

PMX4410TQ::~PMX4410TQ() = default;

bool PMX4410TQ::InitSetting(const Json::Value& settings) {
  unidata::store_data_id(data_.data_id, DataId());
  const Json::Value& app = settings["appSetting"];
  if (!app.isNull() && app.type() == Json::objectValue) {
    const Json::Value& ct = app["ct"];
    if (!ct.isNull()) {
      ct_ratio = static_cast<int16_t>(
          static_cast<uint16_t>(static_cast<uint32_t>(unidata::text_to_int(ct.asString()))));
    }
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
  modbus_read_registers(7, 4);
  return 1;
}

int PMX4410TQ::process_payload(SPModbus::tab_type table, unsigned long) {
  std::cout << "PMX4410TQ::process_payload len" << std::endl;
  if (table != SPModbus::tab_holding_registers) return 1;
  const auto& r = register_table;
  switch (poll_step) {
    case 1:
      for (std::size_t i = 0; i < 4; ++i) store_u16(data_.r7_10, 2 * i, r[i]);
      poll_step = 2;
      modbus_read_registers(366, 44);
      return 1;
    case 2: {
      // Registers 366..401: eighteen pairs, Ua first, in record order.
      uint8_t(*const pairs[18])[4] = {
          &data_.Ua,       &data_.Ub,       &data_.Uc,       &data_.Ia,       &data_.Ib,
          &data_.Ic,       &data_.r378_379, &data_.r380_381, &data_.r382_383, &data_.r384_385,
          &data_.r386_387, &data_.r388_389, &data_.r390_391, &data_.r392_393, &data_.r394_395,
          &data_.r396_397, &data_.r398_399, &data_.r400_401};
      for (std::size_t i = 0; i < 18; ++i)
        store_u32(*pairs[i], register_pair(r[2 * i], r[2 * i + 1]));
      for (std::size_t i = 0; i < 8; ++i) store_u16(data_.r402_409, 2 * i, r[36 + i]);
      poll_step = 3;
      modbus_read_registers(4096, 2);
      return 1;
    }
    case 3:
      store_u32(data_.r4096_4097, register_pair(r[0], r[1]));
      poll_step = 4;
      modbus_read_registers(4144, 2);
      return 1;
    case 4:
      store_u32(data_.r4144_4145, register_pair(r[0], r[1]));
      poll_step = 5;
      final_block_requested_ = true;
      modbus_read_registers(4192, 2);
      return 1;
    case 5:
      // Only the answer to this round's last request completes it; a second one
      // would scale and publish the record again.
      if (!final_block_requested_) return 1;
      final_block_requested_ = false;
      store_u32(data_.r4192_4193, register_pair(r[0], r[1]));
      apply_ct_ratio();
      RoundDone();
      return 0;
    default:
      return 1;
  }
}

void PMX4410TQ::apply_ct_ratio() {
  uint8_t(*const scaled_fields[18])[4] = {
      &data_.Ia,         &data_.Ib,         &data_.Ic,        &data_.r378_379, &data_.r380_381,
      &data_.r382_383,   &data_.r384_385,   &data_.r386_387,  &data_.r388_389, &data_.r390_391,
      &data_.r392_393,   &data_.r394_395,   &data_.r396_397,  &data_.r398_399, &data_.r400_401,
      &data_.r4096_4097, &data_.r4144_4145, &data_.r4192_4193};
  // The low 32 bits of the reading times the sign-extended ratio.
  const auto ratio = static_cast<uint32_t>(static_cast<int32_t>(ct_ratio));
  for (auto* field : scaled_fields) store_u32(*field, load_u32(*field) * ratio);
}

float PMX4410TQ::scaled(const uint8_t (&field)[4]) {
  return static_cast<float>(load_u32(field)) / 10000.0f;
}

float PMX4410TQ::Get_Value(unsigned int, const std::string& name) const {
  if (!data_valid) throw std::out_of_range("数据未就绪");
  const auto now = boost::posix_time::second_clock::local_time();
  if (last_round_time.is_special() || (now - last_round_time).total_seconds() > 60)
    throw std::out_of_range("数据已超时");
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
    return prefix + unidata::float_text(ua) + " UB:" + unidata::float_text(ub) +
           " UC:" + unidata::float_text(uc);
  };

  if (b_mode_ == 1) {
    CheckThresholdBool(1, "p41_44_0", "321415001", "输入电源中断", detail("输入电源中断 UA:"),
                       power_fail, 1);
    struct Phase {
      bool wired;
      float volts;
      const char* first_id;
      const char* second_id;
    };
    const Phase phases[] = {{has_a, ua, "321610401001", "321610101001"},
                            {has_b, ub, "321610401002", "321610201001"},
                            {has_c, uc, "321610401003", "321610301001"}};
    for (const Phase& phase : phases) {
      if (!phase.wired) continue;
      for (const char* id : {phase.first_id, phase.second_id}) {
        CheckThreshold(id, "", phase.volts, 1);
        CheckAOReport(id, id, phase.volts);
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
  const struct {
    const char* name;
    const uint8_t (&field)[4];
  } values[] = {{"Ua", data_.Ua}, {"Ub", data_.Ub}, {"Uc", data_.Uc},
                {"Ia", data_.Ia}, {"Ib", data_.Ib}, {"Ic", data_.Ic}};
  for (const auto& v : values) live_values[v.name] = static_cast<double>(scaled(v.field));
}

ORNSPDevice* PMX4410TQProvider::create() const {
  return new PMX4410TQ();
}
