// A controller that keeps every call a device makes, one vector per service and
// one ordered log naming the services in the order they were called.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/vdevice.h"

// Link faults print by name in test failures.
inline std::ostream& operator<<(std::ostream& os, LinkFault fault) {
  // Streaming the name lets GoogleTest print a readable fault when an expectation on LinkFault
  // fails.
  return os << link_fault_name(fault);
}

// Each override appends its arguments to its own vector and then its service name to the log, so
// the nth "send_sp" in the log belongs to the nth entry of send_sp_calls. Calls are neither judged
// nor passed on.
class RecordingController : public ORNController {
 public:
  struct SendSpCall {
    // Kept as an address to tell which device made the call. It does not keep the device alive, so
    // it may be dereferenced only while that device exists.
    const ORNVDevice* device;
    int id;
    // An own copy, so the record stays valid after the caller reuses or frees its buffer.
    std::vector<uint8_t> bytes;
    bool urgent;
  };
  struct HistoryCall {
    const ORNVDevice* device;
    std::vector<uint8_t> bytes;
  };
  struct ThresholdCall {
    const ORNVDevice* device;
    std::string id;
    std::string text;
    float value;
    int kind;
  };
  struct ThresholdBoolCall {
    const ORNVDevice* device;
    int level;
    std::string id;
    std::string alarm_id;
    std::string caption;
    std::string detail;
    bool active;
    unsigned short kind;
  };
  struct AoReportCall {
    const ORNVDevice* device;
    std::string id;
    float value;
  };
  struct BatchCall {
    const ORNVDevice* device;
    std::vector<rule_value> results;
  };
  struct LinkErrorCall {
    const ORNVDevice* device;
    LinkFault kind;
    std::string detail;
  };

  // These vectors lose the order between services; only the log keeps it. After send_sp, history,
  // send_sp the log has three entries, send_sp_calls two and history_calls one.
  std::vector<SendSpCall> send_sp_calls;
  std::vector<HistoryCall> history_calls;
  std::vector<ThresholdCall> threshold_calls;
  std::vector<ThresholdBoolCall> threshold_bool_calls;
  std::vector<AoReportCall> ao_report_calls;
  std::vector<BatchCall> batch_calls;
  std::vector<LinkErrorCall> link_error_calls;
  // "send_sp", "history", "threshold", "threshold_bool", "ao_report", "batch",
  // "link_error", one per call in call order.
  std::vector<std::string> log;

  // What on_batch_check_threshold answers.
  bool batch_result = false;

  // Forgets the calls but leaves batch_result as the test set it, so a test can clear between
  // phases without changing the answer. The log has to be emptied together with the vectors, or
  // its entries would no longer pair with theirs.
  void clear() {
    send_sp_calls.clear();
    history_calls.clear();
    threshold_calls.clear();
    threshold_bool_calls.clear();
    ao_report_calls.clear();
    batch_calls.clear();
    link_error_calls.clear();
    log.clear();
  }

  void on_send_sp(const ORNVDevice& device, int id, const unsigned char* bytes,
                  unsigned long length, bool urgent) override {
    send_sp_calls.push_back({&device, id, copy(bytes, length), urgent});
    log.emplace_back("send_sp");
  }

  void on_save_history(const ORNVDevice& device, const unsigned char* bytes,
                       unsigned long length) override {
    history_calls.push_back({&device, copy(bytes, length)});
    log.emplace_back("history");
  }

  void on_check_threshold(const ORNVDevice& device, const std::string& id, const std::string& text,
                          float value, int kind) override {
    threshold_calls.push_back({&device, id, text, value, kind});
    log.emplace_back("threshold");
  }

  void on_check_threshold_bool(const ORNVDevice& device, int level, const std::string& id,
                               const std::string& alarm_id, const std::string& caption,
                               const std::string& detail, bool active,
                               unsigned short kind) override {
    // Fields are filled by position, and four neighbouring ones are strings: reordering them in
    // the struct but not here would still compile and record swapped values.
    threshold_bool_calls.push_back({&device, level, id, alarm_id, caption, detail, active, kind});
    log.emplace_back("threshold_bool");
  }

  void on_ao_report(const ORNVDevice& device, const std::string& id, float value) override {
    ao_report_calls.push_back({&device, id, value});
    log.emplace_back("ao_report");
  }

  bool on_batch_check_threshold(const ORNVDevice& device,
                                const std::vector<rule_value>& results) override {
    // The call is recorded before the answer is given, so it appears in the log whether the answer
    // is true or false.
    batch_calls.push_back({&device, results});
    log.emplace_back("batch");
    // The same answer goes to every call, whatever the results hold, until the test changes it.
    return batch_result;
  }

  void on_link_error(const ORNVDevice& device, LinkFault kind, const std::string& detail) override {
    link_error_calls.push_back({&device, kind, detail});
    log.emplace_back("link_error");
  }

 private:
  static std::vector<uint8_t> copy(const unsigned char* bytes, unsigned long length) {
    // A null pointer gives an empty vector whatever the length says, which avoids pointer
    // arithmetic on null. A zero length also records as empty, so the two look alike to a test.
    if (bytes == nullptr) return {};
    return std::vector<uint8_t>(bytes, bytes + length);
  }
};
