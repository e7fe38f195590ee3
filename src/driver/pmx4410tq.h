// The PMX4410TQ three-phase meter: its device object and the plug-in's factory.
#pragma once

#include <cstdint>
#include <string>

#include "driver/pmx4410tq_data.h"
#include "host/spmodbus.h"
#include "unidata/uni_data_device.h"

inline constexpr int kPmx4410tqPublishId = 5046;

class PMX4410TQ final : public UniDataDevice<PMX4410TQ_Data_t, SPModbus, kPmx4410tqPublishId> {
 public:
  PMX4410TQ();
  ~PMX4410TQ() override;

  // Throws std::out_of_range with "数据未就绪" before the first complete record,
  // "数据已超时" when the last round is more than 60 s old, "不支持变量" for a
  // name other than Ua, Ub, Uc, Ia, Ib, Ic.
  float Get_Value(unsigned int channel, const std::string& name) const override;
  // Stamps the data identifier into the record, reads "ct", "has_a", "has_b",
  // "has_c" under "appSetting", then runs the generic settings step, whose
  // result it returns. A "ct" that is not a whole number from 1 to 32767 makes
  // it return false at once, with one line naming the key and the value, and
  // changes nothing else.
  bool InitSetting(const Json::Value& settings) override;
  // Starts a round: requests registers 7..10. Returns 1.
  int RefreshStatus() override;
  // One response of the round. Returns 0 when it completed the round, else 1.
  int process_payload(SPModbus::tab_type table, unsigned long length) override;
  // Mains failure, phase loss and, in carrier mode 1, the phase voltages.
  void RunCheckThreshold() override;
  // Puts the voltages and currents of the wired phases into live_values for the
  // rule walk, and takes those of unwired phases out.
  void GenJsonData() override;

  int16_t ct_ratio = 1;
  bool has_a = true;
  bool has_b = true;
  bool has_c = true;

 private:
  // Applies the CT ratio to the eighteen current-derived fields of the round.
  void apply_ct_ratio();
  // The scaled reading of a phase field: volts or amperes.
  static float scaled(const uint8_t (&field)[4]);

  // The round in progress. Responses fill it; only a complete, scaled round is
  // copied into the published record, so queries, publication, history and
  // rules never see a partial or unscaled round.
  PMX4410TQ_Data_t round_{};
  // Set when the round's last block was requested, so that only its answer
  // completes the round.
  bool final_block_requested_ = false;
};

class PMX4410TQProvider final : public ORNSPDeviceProvider {
 public:
  ORNSPDevice* create() const override;
};
