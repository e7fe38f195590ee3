// The bench host's controller: receives every host service call a device makes
// and turns it into an event line, a history row and the human view.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/history_store.h"
#include "host/vdevice.h"
#include "shared/alarm_catalog.h"
#include "shared/event_sink.h"
#include "shared/record_view.h"

namespace bench_host {

class BenchController final : public ORNController {
 public:
  // `view` receives the human view, one line per round; null for none.
  explicit BenchController(std::FILE* view) : view_(view) {}

  // Where events and history rows go from now on; null for nowhere. The
  // controller does not own them.
  void set_events(EventSink* events) { events_ = events; }
  void set_history(HistoryStore* history) { history_ = history; }
  // The meter this controller's device is on a site: its round lines start
  // with the name and its events carry it as "meter". Empty (the default) for
  // a single meter, whose output stays as it was.
  void set_meter_name(std::string name) { meter_name_ = std::move(name); }
  const std::string& meter_name() const { return meter_name_; }
  // Hears every link fault the device reports, before the controller takes
  // it in (the poller learns from it whether the meter answered).
  void set_fault_listener(std::function<void(LinkFault, const std::string&)> listener) {
    fault_listener_ = std::move(listener);
  }
  // The rules that alarm texts are explained from.
  void set_alarm_catalog(AlarmCatalog catalog) { alarm_catalog_ = std::move(catalog); }

  // Starts round `number`: what the round saw is forgotten, running counts and
  // alarm states are kept.
  void begin_round(int number);
  int round() const { return round_; }
  // True once the device published a record in this round.
  bool published() const { return published_.has_value(); }

  // Asks `device` for each of `names` and writes a query event for each.
  void query(const VDeviceInterface& device, const std::vector<std::string>& names);

  // Writes the round's line to the human view: the six values of the record
  // published (or why there was none), alarms raised and cleared, query
  // answers and the running counts of link errors by kind.
  void end_round();

  // Ends the round in progress without a line of its own: a stop request
  // dropped it. It counts as neither completed nor failed.
  void interrupt_round();

  // A line for the human view outside the round lines.
  void note(const std::string& text);

  // Ends the round as failed with `kind` and `detail` whatever the line
  // delivered, e.g. when the link went down under it.
  void fail_round(const std::string& kind, const std::string& detail);

  // What the round came to so far: completed once a record was published,
  // otherwise failed with the first fault seen.
  RoundRow outcome() const;
  // Rounds that ended (completed or failed), completed with a record, failed.
  int rounds_ended() const { return rounds_completed_ + rounds_failed_; }
  int rounds_completed() const { return rounds_completed_; }
  int rounds_failed() const { return rounds_failed_; }
  bool interrupted() const { return interrupted_; }
  // One line for the end of a run:
  //   12 rounds, 10 completed, 2 failed (timeout 2); alarms 1 raised, 1 cleared
  std::string summary() const;
  // Adds a part to the summary, e.g. what the link's outages cost.
  void add_to_summary(const std::string& text) { summary_parts_.push_back(text); }

  const std::map<std::string, int>& link_error_counts() const { return link_error_counts_; }
  int records_published() const { return records_published_; }

  void on_send_sp(const ORNVDevice& device, int id, const unsigned char* bytes,
                  unsigned long length, bool urgent) override;
  void on_save_history(const ORNVDevice& device, const unsigned char* bytes,
                       unsigned long length) override;
  void on_check_threshold(const ORNVDevice& device, const std::string& id, const std::string& text,
                          float value, int kind) override;
  void on_check_threshold_bool(const ORNVDevice& device, int level, const std::string& id,
                               const std::string& alarm_id, const std::string& caption,
                               const std::string& detail, bool active,
                               unsigned short kind) override;
  void on_ao_report(const ORNVDevice& device, const std::string& id, float value) override;
  // The bench host judges no batched results: it answers false.
  bool on_batch_check_threshold(const ORNVDevice& device,
                                const std::vector<rule_value>& results) override;
  void on_link_error(const ORNVDevice& device, LinkFault kind, const std::string& detail) override;

 private:
  Json::Value event(const char* name) const;
  // "<time> [<meter> ]round <n>: "
  std::string round_line_start() const;
  void emit(const Json::Value& event);

  std::FILE* view_;
  std::string meter_name_;
  std::function<void(LinkFault, const std::string&)> fault_listener_;
  EventSink* events_ = nullptr;
  HistoryStore* history_ = nullptr;
  int round_ = 0;

  std::optional<RecordView> published_;
  std::vector<std::string> round_notes_;
  std::vector<std::string> round_link_errors_;
  // Where the round's trailing entry is in round_link_errors_, and how many
  // responses of the round had a tail.
  std::optional<std::pair<std::size_t, int>> round_trailing_;
  int records_published_ = 0;
  std::map<std::pair<std::string, std::string>, bool> alarm_active_;
  std::map<std::string, int> link_error_counts_;
  std::optional<int64_t> round_history_id_;
  std::vector<std::string> summary_parts_;
  std::optional<std::pair<std::string, std::string>> round_fault_;
  AlarmCatalog alarm_catalog_;
  int rounds_completed_ = 0;
  int rounds_failed_ = 0;
  std::map<std::string, int> failures_by_kind_;
  int alarms_raised_ = 0;
  int alarms_cleared_ = 0;
  bool interrupted_ = false;
};

// The local wall-clock time now as "YYYY-MM-DDTHH:MM:SS".
std::string local_time_now();
// The same with milliseconds: "YYYY-MM-DDTHH:MM:SS.mmm".
std::string local_time_now_ms();

}  // namespace bench_host
