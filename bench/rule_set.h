// Rule sets of any size for a carrier mode, made up for benchmarks: the rule
// file and settings a site with that many rules would hand the meter, and the
// host tables that go with them. Every alarm stays quiet on a healthy meter
// (220 V and 5 A per phase), so that a steady round raises and clears nothing.
//
// What one rule is, by carrier mode:
//   1  an [AI] entry of the rule file (the six live values first, then signals
//      the meter does not have); the [ALARM] section holds one entry
//   2  an [AI] entry too: the rule file is read, and mode 2 walks no rules
//   3  an [ALARM] entry (upper and lower in turn, over the six live values)
//      with its thresholdSetting member and the host's level and threshold
//   5  a thresholdSetting member with an upper and a lower limit (the six live
//      values first, then signals the meter does not have)
// With no rules there is no rule file and no thresholdSetting.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "driver/pmx4410tq.h"

namespace bench {

inline constexpr const char* kLiveNames[] = {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic"};

struct RuleSet {
  std::string rule_file;  // path under the working directory, empty for none
  std::string rule_text;
  Json::Value settings;
};

inline std::string numbered(const char* format, int n) {
  char text[32];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

// The signal name of the i-th rule (from 0): the meter's six values, then names
// it does not have.
inline std::string signal_name(int i) {
  return i < 6 ? kLiveNames[i] : numbered("S%06d", i);
}

inline bool is_voltage(const std::string& name) {
  return name[0] == 'U';
}

inline RuleSet make_rule_set(int mode, int rules) {
  if (mode != 1 && mode != 2 && mode != 3 && mode != 5)
    throw std::invalid_argument("carrier mode " + std::to_string(mode) + ": not 1, 2, 3 or 5");
  if (rules < 0) throw std::invalid_argument("a negative number of rules");
  RuleSet set;
  set.settings["appSetting"]["b_mode"] = mode;
  set.settings["appSetting"]["ct"] = 1;
  set.settings["modbusSetting"]["slave_address"] = 1;
  set.settings["modbusSetting"]["response_timeout_ms"] = 1000;
  if (rules == 0) return set;

  if (mode == 1 || mode == 2) {
    set.rule_file = mode == 1 ? "ini/unicom/pmx4410tq.ini" : "ini/telecom/pmx4410tq.ini";
    set.rule_text = "[AI]\n";
    for (int i = 0; i < rules; ++i) {
      const std::string name = signal_name(i);
      set.rule_text += name + "=" + numbered("1002%05d", i + 1) + "," + name + "\n";
    }
    set.rule_text += "[ALARM]\nUa_high=100200301001,upper\n";
  } else if (mode == 3) {
    set.rule_file = "ini/mobile/pmx4410tq.yaml";
    set.rule_text = "ALARM:\n";
    Json::Value& thresholds = set.settings["thresholdSetting"];
    for (int i = 0; i < rules; ++i) {
      const std::string name = kLiveNames[i % 6];
      const std::string alarm_id = numbered("1002%08d", i + 1);
      set.rule_text += "  " + name + numbered("_%06d", i) + ": " + alarm_id +
                       (i % 2 == 0 ? ",upper\n" : ",lower\n");
      Json::Value& member = thresholds[alarm_id];
      member["SignalName"] = name;
      member["NMAlarmID"] = i + 1;
      member["ID"] = numbered("1002003%02d", i % 6 + 1);
      member["SignalNumber"] = 1;
    }
  } else {
    Json::Value& thresholds = set.settings["thresholdSetting"];
    for (int i = 0; i < rules; ++i) {
      const std::string name = signal_name(i);
      Json::Value& member = thresholds[numbered("t%06d", i)];
      member["ID"] = numbered("1005%05d", i + 1);
      member["SignalName"] = name;
      const bool volts = is_voltage(name);
      member["UpValue"] = volts ? 253 : 50;
      member["UpReconverValue"] = volts ? 250 : 48;
      member["UpAlarmLevel"] = 2;
      member["LowValue"] = volts ? 187 : 0.5;
      member["LowReconverValue"] = volts ? 190 : 1;
      member["LowAlarmLevel"] = 2;
    }
  }
  return set;
}

// Change reporting of the phase voltages with a 1 V band, as the host's
// configuration would set it: after the first round no report is due.
inline void fill_change_reports(PMX4410TQ& meter) {
  ORNVDevice::BAOSetting report;
  report.abs_enabled = true;
  report.abs_delta = 1.0f;
  report.last_report_time = 0;
  report.last_value = 0.0f;
  for (const char* id :
       {"321610401001", "321610401002", "321610401003", "100200301", "100200302", "100200303"})
    meter.ao_report_settings[id] = report;
}

// The host's tables for the device, as its configuration would fill them:
// change reporting, the levels of the mode-2 alarms, and the level and
// threshold of every mode-3 comparison rule.
inline void fill_host_tables(PMX4410TQ& meter, int mode, int rules) {
  fill_change_reports(meter);
  if (mode == 2) {
    meter.alarm_levels["121230010010"] = 1;
    meter.alarm_levels["121230020010"] = 2;
  }
  if (mode == 3) {
    for (int i = 0; i < rules; ++i) {
      const std::string alarm_id = numbered("1002%08d", i + 1);
      const bool volts = i % 6 < 3;
      const bool upper = i % 2 == 0;
      meter.alarm_levels[alarm_id] = 2;
      meter.alarm_values[alarm_id] = volts ? (upper ? 250.0f : 190.0f) : (upper ? 50.0f : 0.5f);
    }
  }
}

}  // namespace bench
