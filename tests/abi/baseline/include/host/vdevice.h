// Host framework: the device chain a driver plug-in derives from, the controller
// that receives what devices report, and the packed time stamp.
//
// The host calls a device only through its virtual table, so the order in which
// the virtual operations are declared below is binding: it is the slot order the
// host was built against. Never insert, remove or reorder a virtual operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/link_fault.h"

class ORNVDevice;
class ORNController;

// One rule result that the host batches during a round and judges in
// DoBatchCheckThreshold. Drivers only count, hand over and empty the batch.
struct rule_value {
  std::string id;
  int level = 0;
  bool active = false;
  float value = 0.0f;
};

// Packs a local calendar time into 64 bits, least significant byte first:
//   byte 0-1  year (byte 0 low, byte 1 high)
//   byte 2    month 1..12
//   byte 3    day 1..31
//   byte 4    hour 0..23
//   byte 5    minute 0..59
//   byte 6    second 0..59
//   byte 7    0
// A time that is not a date (not_a_date_time, infinities) packs to 0.
uint64_t get_ttime(boost::posix_time::ptime t);

class VDeviceInterface {
 public:
  VDeviceInterface() = default;
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  // slot 0. The default knows no value: always throws std::out_of_range("数据未就绪").
  virtual float Get_Value(unsigned int channel, const std::string& name) const;
  // slot 1. Forwards the string's bytes and length to the slot-2 overload.
  virtual bool LoadFromCache(const std::string& cached);
  // slot 2. The default takes nothing and returns false.
  virtual bool LoadFromCache(const unsigned char* bytes, int length);
  // slot 3
  virtual unsigned int DataId() const;
  // slot 4
  virtual std::string DeviceType() const;
  // slot 5. Device-specific control; the default supports no code and returns -1.
  virtual int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                              int& returned);
  // slot 6. Called when a complete reading exists; the default does nothing.
  virtual void RoundDone();
  // slot 7
  virtual bool UseControllerDb();
  // slots 8 and 9 (complete and deleting destructor)
  virtual ~VDeviceInterface();

 protected:
  unsigned int data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};

class ORNVDevice : public VDeviceInterface {
 public:
  // Per-identifier analog change-report setting, filled by the host.
  // A new entry (ao_report_settings[id]) has every field zero.
  struct BAOSetting {
    BAOSetting() = default;
    bool abs_enabled = false;
    float abs_delta = 0.0f;
    bool percent_enabled = false;
    float percent_delta = 0.0f;
    bool period_enabled = false;
    float period_minutes = 0.0f;
    uint32_t last_report_time = 0;  // seconds since the epoch, truncated to 32 bits
    float last_value = 0.0f;        // the value of the latest report
  };

  ORNVDevice() = default;
  ~ORNVDevice() override;

  // slot 10. Called once at every round end after publication.
  virtual void Reset();
  // slot 11. Initialisation as a child of another device: keeps the identifier and
  // hands the settings to InitSetting, whose result it returns.
  virtual bool InitV(ORNVDevice* parent, unsigned int data_id, const Json::Value& settings);
  // slot 12. Initialisation by the host: keeps the controller and the identifier and
  // hands the settings to InitSetting, whose result it returns.
  virtual bool Init(std::weak_ptr<ORNController> controller, unsigned int data_id,
                    const Json::Value& settings);
  // slot 13. The device's settings step; the default accepts everything.
  virtual bool InitSetting(const Json::Value& settings);
  // slot 14. True when the type names this device's type.
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // slot 15. Devices without children return an empty pointer.
  virtual std::shared_ptr<VDeviceInterface> GetChildVDevice(unsigned int data_id);
  // slot 16. Devices without children return an empty vector.
  virtual std::vector<std::shared_ptr<VDeviceInterface>> GetAllChildVDevices();
  // slot 17. Publishes a record under `id` to the controller. Returns false without one.
  virtual bool SendSP(int id, const unsigned char* bytes, unsigned long length, bool urgent);
  // slots 18 to 22: digital and analog channels of I/O devices; unsupported here
  // and answered with -1.
  virtual int SendDelayData(int channel);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual int ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int channel, const std::string& name);

  // Host services. Each delivers the call with all its arguments to the controller
  // given to Init; without a live controller it does nothing (false where a result
  // is returned).
  void SaveDeviceHistory(const unsigned char* bytes, unsigned long length);
  void CheckThreshold(const std::string& id, const std::string& text, const float& value, int kind);
  void CheckThresholdBool(int level, const std::string& id, const std::string& alarm_id,
                          const std::string& caption, const std::string& detail, bool active,
                          unsigned short kind);
  void CheckAOReport(const std::string& id, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& results);

  // Host state of the device. The host fills alarm_levels, alarm_values and
  // ao_report_settings from its own configuration; drivers read them.
  std::map<std::string, BAOSetting> ao_report_settings;
  uint16_t round_status = 0;
  boost::posix_time::ptime last_round_time;
  bool data_valid = false;
  bool check_result_flag = false;
  bool port_flag = false;
  int poll_step = 0;
  int baud_rate = 9600;
  std::vector<rule_value> rule_results;
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> alarm_values;

 protected:
  std::shared_ptr<ORNController> controller() const { return controller_.lock(); }

 private:
  std::weak_ptr<ORNController> controller_;
  ORNVDevice* parent_ = nullptr;
};

// Receives everything a device hands to the host. One receiver per host service;
// the defaults drop the call. `device` is the device that made the call.
class ORNController {
 public:
  virtual ~ORNController();
  virtual void on_send_sp(const ORNVDevice& device, int id, const unsigned char* bytes,
                          unsigned long length, bool urgent);
  virtual void on_save_history(const ORNVDevice& device, const unsigned char* bytes,
                               unsigned long length);
  virtual void on_check_threshold(const ORNVDevice& device, const std::string& id,
                                  const std::string& text, float value, int kind);
  virtual void on_check_threshold_bool(const ORNVDevice& device, int level, const std::string& id,
                                       const std::string& alarm_id, const std::string& caption,
                                       const std::string& detail, bool active, unsigned short kind);
  virtual void on_ao_report(const ORNVDevice& device, const std::string& id, float value);
  virtual bool on_batch_check_threshold(const ORNVDevice& device,
                                        const std::vector<rule_value>& results);
  // A fault on a Modbus master's line: `kind` says which (ends_transaction
  // tells those that ended the transaction from frames only dropped), `detail`
  // what was seen.
  virtual void on_link_error(const ORNVDevice& device, LinkFault kind, const std::string& detail);
};

// Plug-in factories. A plug-in's get_providers returns them.
class Provider {
 public:
  Provider() = default;
  virtual ~Provider() = default;
};

class ORNSPDevice;

class ORNSPDeviceProvider : public Provider {
 public:
  ORNSPDeviceProvider() = default;
  ~ORNSPDeviceProvider() override = default;
  // A new serial-port device that the caller owns and deletes.
  virtual ORNSPDevice* create() const = 0;
};

// The plug-in entry point's type, as the host looks it up by name.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
