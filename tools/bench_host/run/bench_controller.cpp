/*
 * Collects what a device reports during a round and turns it into events, history rows and one
 * text line. begin_round clears the round's state, the on_ callbacks and query fill it, and
 * end_round judges it: a round is completed when it holds a published meter record, whatever link
 * faults came with it. Alarm states and tallies outlive the round and feed the summary. The event
 * writer, the view and the history are each optional, and a null one is skipped.
 */
#include "bench_controller.h"

#include <sys/time.h>

#include <ctime>
#include <stdexcept>

namespace bench_host {

namespace {

// Volts with one decimal, amperes with two: what a meter's display shows.
std::string reading_text(uint32_t raw, int decimals, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, scaled_reading(raw), unit);
  return text;
}

// The map keeps its keys sorted, so the same counts give the same text whatever order they came
// in: a counted twice and b once read "a 2, b 1".
std::string counts_text(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [kind, count] : counts)
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  return text;
}

}  // namespace

// Local wall-clock time to the second, without a zone offset, so two texts around a clock change
// may not sort in true order.
std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string local_time_now_ms() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  // The seconds and the milliseconds come from one clock reading; two readings could straddle a
  // second and pair the wrong ones.
  const std::time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime returns the length it wrote, 19 here, and the fraction is added from there. The
  // division cuts rather than rounds, so 999999 microseconds give .999 and never a fourth digit.
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}

// Only what belongs to one round is cleared. The alarm states must stay, or an alarm still active
// would count as raised again in each round.
void BenchController::begin_round(int number) {
  round_ = number;
  published_.reset();
  round_notes_.clear();
  round_link_errors_.clear();
  round_trailing_.reset();
  round_history_id_.reset();
  round_fault_.reset();
}

// Makes the round fail even if a record was already published, and replaces a fault noted earlier,
// whereas on_link_error keeps the one it finds. It has to come before end_round to have an effect,
// and it adds nothing to the link error counts.
void BenchController::fail_round(const std::string& kind, const std::string& detail) {
  published_.reset();
  round_fault_.emplace(kind, detail);
  round_link_errors_.push_back(kind + ": " + detail);
}

// Reads the round's state without changing it, but the time is that of the call, so two calls may
// give two times. A failed round without a noted fault gets the kind "no_record".
RoundRow BenchController::outcome() const {
  RoundRow row;
  row.round = round_;
  row.time = local_time_now_ms();
  row.completed = published_.has_value();
  if (!row.completed) {
    row.kind = round_fault_ ? round_fault_->first : "no_record";
    row.detail = round_fault_ ? round_fault_->second : "the round published no meter record";
  }
  row.history_id = round_history_id_;
  return row;
}

// The fields common to the events; callers add their own. A single meter has no name, and its
// events then carry no "meter" field.
Json::Value BenchController::event(const char* name) const {
  Json::Value e(Json::objectValue);
  e["event"] = name;
  if (!meter_name_.empty()) e["meter"] = meter_name_;
  e["round"] = round_;
  e["host_time"] = local_time_now_ms();
  return e;
}

std::string BenchController::round_line_start() const {
  return local_time_now_ms() + (meter_name_.empty() ? " " : " " + meter_name_ + " ") + "round " +
         std::to_string(round_) + ": ";
}

void BenchController::emit(const Json::Value& e) {
  if (events_ != nullptr) events_->write(e);
}

void BenchController::note(const std::string& text) {
  if (view_ == nullptr) return;
  std::fprintf(view_, "%s\n", text.c_str());
  // Flushed line by line, so a reader sees each round as it ends even when the view is a pipe or a
  // file.
  std::fflush(view_);
}

void BenchController::on_send_sp(const ORNVDevice&, int id, const unsigned char* bytes,
                                 unsigned long length, bool urgent) {
  Json::Value e = event("publish");
  e["id"] = id;
  e["len"] = static_cast<Json::UInt64>(length);
  e["hex"] = bytes != nullptr ? hex_text(bytes, length) : std::string();
  if (urgent) e["urgent"] = true;
  const std::optional<RecordView> record = view_record(bytes, length);
  if (record) {
    e["data_id"] = record->data_id;
    e["Ua"] = scaled_reading(record->Ua);
    e["Ub"] = scaled_reading(record->Ub);
    e["Uc"] = scaled_reading(record->Uc);
    e["Ia"] = scaled_reading(record->Ia);
    e["Ib"] = scaled_reading(record->Ib);
    e["Ic"] = scaled_reading(record->Ic);
    e["time"] = record->time ? Json::Value(*record->time) : Json::Value();
    // The latest record of the round wins for the round line, while the count beside it takes in
    // each one.
    published_ = record;
    ++records_published_;
  } else {
    // A payload that is not a meter record does not complete the round; the note shows that
    // something was published all the same.
    round_notes_.push_back("published " + std::to_string(length) + " bytes under " +
                           std::to_string(id) + ", not a meter record");
  }
  emit(e);
}

void BenchController::on_save_history(const ORNVDevice& device, const unsigned char* bytes,
                                      unsigned long length) {
  // The row is committed before its event is written: a run killed between
  // the two leaves a row without its event, never an event for a lost row.
  if (history_ != nullptr && bytes != nullptr) {
    const std::optional<RecordView> record = view_record(bytes, length);
    // The id is kept for outcome, which ties the round's row to this one. Bytes that do not read
    // as a record are stored too, without a meter time.
    round_history_id_ = history_->append(record ? record->time : std::nullopt, local_time_now(),
                                         device.DataId(), bytes, length);
  }
  Json::Value e = event("history");
  e["len"] = static_cast<Json::UInt64>(length);
  e["hex"] = bytes != nullptr ? hex_text(bytes, length) : std::string();
  emit(e);
}

void BenchController::on_check_threshold(const ORNVDevice&, const std::string& id,
                                         const std::string& text, float value, int) {
  Json::Value e = event("threshold");
  e["id"] = id;
  e["text"] = text;
  e["value"] = shortest_double(value);
  emit(e);
}

// Each report is written as an event, but only a change of state is counted, noted and recorded.
// Reports of active, active, clear give three events, one raise and one clear; a first report of
// clear changes nothing. The state is held per pair of signal and alarm id, across rounds.
void BenchController::on_check_threshold_bool(const ORNVDevice&, int level, const std::string& id,
                                              const std::string& alarm_id,
                                              const std::string& caption, const std::string& detail,
                                              bool active, unsigned short) {
  Json::Value e = event("alarm");
  e["level"] = level;
  e["id"] = id;
  e["alarm_id"] = alarm_id;
  e["caption"] = caption;
  e["detail"] = detail;
  e["active"] = active;
  emit(e);

  // An alarm not seen before counts as clear, so only a raise is news.
  auto entry = alarm_active_.try_emplace({id, alarm_id}, false).first;
  if (entry->second != active) {
    ++(active ? alarms_raised_ : alarms_cleared_);
    round_notes_.push_back(std::string(active ? "raised " : "cleared ") +
                           alarm_catalog_.describe(level, id, alarm_id, caption, active));
    if (history_ != nullptr && history_->recording_run()) {
      AlarmRow row;
      row.round = round_;
      row.time = local_time_now_ms();
      row.signal_id = id;
      row.alarm_id = alarm_id;
      row.level = level;
      row.caption = caption;
      row.detail = detail;
      row.active = active;
      history_->record_alarm(row);
    }
  }
  entry->second = active;
}

void BenchController::on_ao_report(const ORNVDevice&, const std::string& id, float value) {
  Json::Value e = event("ao_report");
  e["id"] = id;
  e["value"] = shortest_double(value);
  emit(e);
}

bool BenchController::on_batch_check_threshold(const ORNVDevice&,
                                               const std::vector<rule_value>& results) {
  // A fixed answer: the results are counted in the event but not looked at, and the event shows
  // the same value the device gets back.
  constexpr bool kJudged = false;
  Json::Value e = event("batch");
  e["count"] = static_cast<Json::UInt64>(results.size());
  e["result"] = kJudged;
  emit(e);
  return kJudged;
}

void BenchController::on_link_error(const ORNVDevice&, LinkFault fault, const std::string& detail) {
  // Told before anything is folded or counted, so the listener hears each repeat of a trailing
  // fault as well.
  if (fault_listener_) fault_listener_(fault, detail);
  const std::string kind = link_fault_name(fault);
  Json::Value e = event("link_error");
  e["kind"] = kind;
  e["detail"] = detail;
  emit(e);
  // The master reports a response's tail once per transaction; a round line
  // and the counts show it once per round, with how many responses had one.
  if (fault == LinkFault::trailing && round_trailing_) {
    // The first entry is rewritten in place, with the newest detail. A third tail in a round
    // leaves one entry ending in "(3 responses this round)" and one added to the counts. The
    // stored index stays good because the list only grows until the next begin_round.
    ++round_trailing_->second;
    round_link_errors_[round_trailing_->first] = kind + ": " + detail + " (" +
                                                 std::to_string(round_trailing_->second) +
                                                 " responses this round)";
    return;
  }
  // The size before the push below is the index the new entry will get, so this has to come first.
  if (fault == LinkFault::trailing) round_trailing_.emplace(round_link_errors_.size(), 1);
  ++link_error_counts_[kind];
  round_link_errors_.push_back(kind + ": " + detail);
  // Frames the master only dropped end nothing: the round may still complete.
  if (!round_fault_ && ends_transaction(fault)) round_fault_.emplace(kind, detail);
}

// Each name is asked by itself: a refusal becomes an "error" field and a note, and the names after
// it are still asked. The notes show up in the round line only when this runs before end_round.
void BenchController::query(const VDeviceInterface& device, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Json::Value e = event("query");
    e["name"] = name;
    try {
      const float value = device.Get_Value(0, name);
      e["value"] = shortest_double(value);
      round_notes_.push_back(name + "=" + decimal_text(shortest_double(value)));
    } catch (const std::exception& refusal) {
      e["error"] = refusal.what();
      round_notes_.push_back(name + ": " + refusal.what());
    }
    emit(e);
  }
}

// The round counts as neither completed nor failed and gets no history row; the summary mentions
// it separately.
void BenchController::interrupt_round() {
  interrupted_ = true;
  note(round_line_start() + "interrupted");
}

std::string BenchController::summary() const {
  std::string text = std::to_string(rounds_ended()) + " rounds, " +
                     std::to_string(rounds_completed_) + " completed, " +
                     std::to_string(rounds_failed_) + " failed";
  // Each failed round adds exactly one kind in end_round, so the numbers in the brackets add up to
  // the failed count.
  if (!failures_by_kind_.empty()) text += " (" + counts_text(failures_by_kind_) + ")";
  if (interrupted_) text += ", 1 interrupted";
  text += "; alarms " + std::to_string(alarms_raised_) + " raised, " +
          std::to_string(alarms_cleared_) + " cleared";
  for (const std::string& part : summary_parts_) text += "; " + part;
  return text;
}

void BenchController::end_round() {
  // The row is recorded before the line is shown, so a round seen in the view has already been
  // handed to the history.
  if (history_ != nullptr && history_->recording_run()) history_->record_round(outcome());
  std::string line = round_line_start();
  if (published_) {
    ++rounds_completed_;
    line += "Ua " + reading_text(published_->Ua, 1, "V") + "  Ub " +
            reading_text(published_->Ub, 1, "V") + "  Uc " + reading_text(published_->Uc, 1, "V") +
            "  Ia " + reading_text(published_->Ia, 2, "A") + "  Ib " +
            reading_text(published_->Ib, 2, "A") + "  Ic " + reading_text(published_->Ic, 2, "A");
  } else {
    // Failed here means only that no record is held, either because none was published or because
    // fail_round dropped it.
    ++rounds_failed_;
    // The fault that ended the round: the last one the master reported.
    ++failures_by_kind_[outcome().kind];
    line += "no record";
  }
  for (const std::string& fault : round_link_errors_) line += " | " + fault;
  for (const std::string& text : round_notes_) line += " | " + text;
  // These counts run over all rounds so far, so they may appear on a round that had no fault
  // itself; the faults of this round are the entries before them.
  if (!link_error_counts_.empty()) line += " | link errors: " + counts_text(link_error_counts_);
  note(line);
}

}  // namespace bench_host
