// The host's device chain: default operations, the services a device calls, and
// the packed time stamp.
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/spdevice.h"
#include "host/vdevice.h"
#include "serial_link.h"

// Packs the time so that its bytes, lowest first, are year (two bytes), month, day, hour, minute
// and second: 2024-03-05 14:30:09 becomes 0x091E0E050307E8. The top byte stays zero, so the low 7
// bytes carry everything. Seconds sit highest, so two stamps can't be compared as numbers to find
// the later one.
uint64_t get_ttime(boost::posix_time::ptime t) {
  // Not-a-date and the infinities have no calendar fields to pack. Zero can't be mistaken for a
  // real time, whose month is at least 1.
  if (t.is_special()) return 0;
  const auto date = t.date();
  const auto time = t.time_of_day();
  const auto year = static_cast<uint64_t>(date.year());
  return (year & 0xFFFFu) | (static_cast<uint64_t>(date.month().as_number()) << 16) |
         (static_cast<uint64_t>(date.day().as_number()) << 24) |
         (static_cast<uint64_t>(time.hours()) << 32) |
         (static_cast<uint64_t>(time.minutes()) << 40) |
         (static_cast<uint64_t>(time.seconds()) << 48);
}

// --- VDeviceInterface -------------------------------------------------------

float VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  // A device without values answers like one that has no data yet, so a caller needs only one way
  // to handle both.
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& cached) {
  // The length comes from size(), so zero bytes inside a cached binary record don't cut it short.
  return LoadFromCache(reinterpret_cast<const unsigned char*>(cached.data()),
                       static_cast<int>(cached.size()));
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) {
  return false;
}
unsigned int VDeviceInterface::DataId() const {
  return data_id_;
}
std::string VDeviceInterface::DeviceType() const {
  return device_type_;
}

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  // Clears the count even on refusal, so that the caller doesn't take an old value for bytes
  // written.
  returned = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() {
  return use_controller_db_;
}
VDeviceInterface::~VDeviceInterface() = default;

// --- ORNVDevice -------------------------------------------------------------

ORNVDevice::~ORNVDevice() = default;

void ORNVDevice::Reset() {}

bool ORNVDevice::InitV(ORNVDevice* parent, unsigned int data_id, const Json::Value& settings) {
  parent_ = parent;
  data_id_ = data_id;
  // The controller is copied before InitSetting runs, so the settings step can already use the
  // services below. It is a copy: a controller given to the parent later doesn't reach this
  // device. Without a parent, controller_ keeps what it had.
  if (parent != nullptr) controller_ = parent->controller_;
  return InitSetting(settings);
}

bool ORNVDevice::Init(std::weak_ptr<ORNController> controller, unsigned int data_id,
                      const Json::Value& settings) {
  // Set before InitSetting for the same reason as in InitV.
  controller_ = std::move(controller);
  data_id_ = data_id;
  return InitSetting(settings);
}

bool ORNVDevice::InitSetting(const Json::Value&) {
  return true;
}

bool ORNVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == DeviceType();
}

std::shared_ptr<VDeviceInterface> ORNVDevice::GetChildVDevice(unsigned int) {
  return {};
}
std::vector<std::shared_ptr<VDeviceInterface>> ORNVDevice::GetAllChildVDevices() {
  return {};
}

bool ORNVDevice::SendSP(int id, const unsigned char* bytes, unsigned long length, bool urgent) {
  // Holding the result in c keeps the controller alive for the length of the call. True means only
  // that the controller was handed the bytes, as on_send_sp reports nothing back.
  auto c = controller();
  if (!c) return false;
  c->on_send_sp(*this, id, bytes, length, urgent);
  return true;
}

int ORNVDevice::SendDelayData(int) {
  return -1;
}
int ORNVDevice::SendDoData(int, char) {
  return -1;
}
int ORNVDevice::ReadDi(int) {
  return -1;
}
int ORNVDevice::ReadAi(int) {
  return -1;
}
float ORNVDevice::Get_SP_Value(unsigned int, const std::string&) {
  return -1.0f;
}

void ORNVDevice::SaveDeviceHistory(const unsigned char* bytes, unsigned long length) {
  // Without a controller the record is dropped silently; the threshold and report calls below do
  // the same.
  if (auto c = controller()) c->on_save_history(*this, bytes, length);
}

void ORNVDevice::CheckThreshold(const std::string& id, const std::string& text, const float& value,
                                int kind) {
  if (auto c = controller()) c->on_check_threshold(*this, id, text, value, kind);
}

void ORNVDevice::CheckThresholdBool(int level, const std::string& id, const std::string& alarm_id,
                                    const std::string& caption, const std::string& detail,
                                    bool active, unsigned short kind) {
  if (auto c = controller())
    c->on_check_threshold_bool(*this, level, id, alarm_id, caption, detail, active, kind);
}

void ORNVDevice::CheckAOReport(const std::string& id, float value) {
  if (auto c = controller()) c->on_ao_report(*this, id, value);
}

bool ORNVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& results) {
  auto c = controller();
  // False can mean that there is no controller as well as that the controller said no.
  return c ? c->on_batch_check_threshold(*this, results) : false;
}

// --- ORNController ----------------------------------------------------------

ORNController::~ORNController() = default;
// The defaults do nothing, so a controller overrides only the services it offers.
void ORNController::on_send_sp(const ORNVDevice&, int, const unsigned char*, unsigned long, bool) {}
void ORNController::on_save_history(const ORNVDevice&, const unsigned char*, unsigned long) {}
void ORNController::on_check_threshold(const ORNVDevice&, const std::string&, const std::string&,
                                       float, int) {}
void ORNController::on_check_threshold_bool(const ORNVDevice&, int, const std::string&,
                                            const std::string&, const std::string&,
                                            const std::string&, bool, unsigned short) {}
void ORNController::on_ao_report(const ORNVDevice&, const std::string&, float) {}
bool ORNController::on_batch_check_threshold(const ORNVDevice&, const std::vector<rule_value>&) {
  return false;
}
void ORNController::on_link_error(const ORNVDevice&, LinkFault, const std::string&) {}

// --- ORNSPDevice ------------------------------------------------------------

ORNSPDevice::~ORNSPDevice() {
  // The link is shared, so letting go of this reference might leave the port open; it is closed
  // here even if another holder remains.
  if (link_) link_->close();
}

void ORNSPDevice::Reset() {
  processing_ = false;
}

bool ORNSPDevice::Init(std::weak_ptr<ORNController> controller, unsigned int data_id,
                       const Json::Value& settings) {
  return ORNVDevice::Init(std::move(controller), data_id, settings);
}

int ORNSPDevice::RefreshStatus() {
  // Marks a round as under way; Reset clears the mark.
  processing_ = true;
  return 1;
}

int ORNSPDevice::process(unsigned char*, unsigned long) {
  return 0;
}
bool ORNSPDevice::IsProcessing() {
  return processing_;
}
bool ORNSPDevice::IsStalled() {
  // A device whose port was never opened counts as stalled too, since it has no link yet.
  return !link_ || !link_->is_open();
}

int ORNSPDevice::SendData(const unsigned char* bytes, unsigned long length) {
  // The result is the full length or -1, never a partial count.
  if (!link_ || !link_->send(bytes, length)) return -1;
  return static_cast<int>(length);
}

int ORNSPDevice::SendParityData(const unsigned char* bytes, unsigned long length,
                                EnumParity frame_parity) {
  // The parity is switched before the frame goes out, and nothing is sent if the switch fails. It
  // isn't switched back here, so it also holds for later SendData calls.
  if (!link_ || !link_->set_parity(frame_parity)) return -1;
  return SendData(bytes, length);
}

bool ORNSPDevice::OpenPort() {
  port_error_.clear();
  // The link is built once, from the settings of that moment. Later changes to port_name or
  // baud_rate have no effect while link_ is set, and an attached link is used whatever port_name
  // says.
  if (!link_) {
    if (port_name.empty()) {
      port_error_ = "no serial port configured";
      return false;
    }
    if (is_gateway_address(port_name)) {
      link_ = make_tcp_link(port_name);
    } else {
      SerialSettings s;
      s.device = port_name;
      s.baud_rate = baud_rate;
      s.parity = parity;
      s.stop_bits = stop_bits;
      link_ = make_serial_port(s);
    }
  }
  // Opening an open port is a success and leaves the line undisturbed.
  if (link_->is_open()) return true;
  return link_->open(port_error_);
}

bool ORNSPDevice::ClosePort() {
  // Only the line is closed: the link object stays, and the next OpenPort reopens it.
  if (link_) link_->close();
  return true;
}

void ORNSPDevice::attach_link(std::shared_ptr<SerialLink> link) {
  // Replaces the former link without closing it; call this before OpenPort to supply the link
  // instead of having one built.
  link_ = std::move(link);
}
