#include "poller.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

// A refusal as the meter's note says it: "the read of 2 registers at 4144
// (exception 2)" from the master's "exception 2 (illegal data address) from
// slave 1 for the read of 2 registers at 4144".
std::string refusal_text(LinkFault kind, const std::string& detail) {
  const std::string marker = " for the ";
  const std::size_t what = detail.find(marker);
  if (what == std::string::npos) return detail;
  std::string why = detail.substr(0, what);
  const std::size_t from = why.find(" from slave");
  if (from != std::string::npos) why.erase(from);
  while (!why.empty() && why.back() == ',') why.pop_back();
  if (kind == LinkFault::exception) {
    const std::size_t meaning = why.find(" (");
    if (meaning != std::string::npos) why.erase(meaning);
  }
  return detail.substr(what + marker.size() - 4) + " (" + why + ")";
}

bool is_refusal(LinkFault kind) {
  return kind == LinkFault::exception || kind == LinkFault::bad_length;
}

}  // namespace

// The probe's ear: a probe reports to nobody, but an exception reply to it is
// an answer all the same.
class ProbeEar final : public ORNController {
 public:
  bool refused = false;
  void on_link_error(const ORNVDevice&, LinkFault kind, const std::string&) override {
    if (is_refusal(kind)) refused = true;
  }
};

struct Poller::Seat {
  Seat(std::size_t at, PolledMeter* polled, const PollerSettings& settings, bool may_go_offline)
      : index(at),
        meter(polled),
        standing(settings.offline_after, settings.first_backoff, settings.longest_backoff,
                 may_go_offline) {}

  std::size_t index;
  PolledMeter* meter;
  BusProbe probe;
  std::shared_ptr<ProbeEar> ear = std::make_shared<ProbeEar>();
  MeterStanding standing;
  long exception_replies = 0;
  long bad_length_replies = 0;
  long probes_refused = 0;
  // The round in progress: whether the meter answered, and the refusal that
  // ended it.
  bool round_answered = false;
  std::string round_refusal;
  // The refusal last said, until a round completes.
  std::string refusing;
  int missed = 0;  // rounds lost to the line in its current outage
  int total_missed = 0;
  int skipped_this_period = 0;
};

Poller::Poller(ModbusBus& bus, std::vector<PolledMeter*> meters, PollerSettings settings,
               PollerObserver& observer)
    : bus_(bus), settings_(std::move(settings)), observer_(observer) {
  if (!settings_.sleep)
    settings_.sleep = [](Clock::duration wait) { std::this_thread::sleep_for(wait); };
  const bool may_go_offline = meters.size() > 1;
  for (std::size_t i = 0; i < meters.size(); ++i) {
    seats_.push_back(std::make_unique<Seat>(i, meters[i], settings_, may_go_offline));
    bus_.attach(meters[i]->master());
    bus_.attach(seats_.back()->probe);
  }
}

Poller::~Poller() = default;

bool Poller::configure_probe(std::size_t meter, const Json::Value& settings) {
  Seat& seat = *seats_.at(meter);
  return seat.probe.Init(seat.ear, 0, settings);
}

void Poller::heard(std::size_t meter, LinkFault kind, const std::string& detail) {
  Seat& seat = *seats_.at(meter);
  // A whole reply from the meter's address, however it was judged, is an answer.
  if (kind == LinkFault::late) seat.round_answered = true;
  if (!is_refusal(kind)) return;
  (kind == LinkFault::exception ? seat.exception_replies : seat.bad_length_replies) += 1;
  seat.round_answered = true;
  seat.round_refusal = refusal_text(kind, detail);
}

void Poller::start_down(const std::string& reason) {
  lose_line(reason);
}

const MeterStanding& Poller::standing(std::size_t meter) const {
  return seats_.at(meter)->standing;
}

int Poller::skipped_this_period(std::size_t meter) const {
  return seats_.at(meter)->skipped_this_period;
}

int Poller::rounds_missed(std::size_t meter) const {
  return seats_.at(meter)->total_missed;
}

std::vector<int> Poller::missed_in_outage() const {
  std::vector<int> missed;
  for (const auto& seat : seats_) missed.push_back(seat->missed);
  return missed;
}

MeterLedger Poller::ledger(std::size_t meter) const {
  const Seat& seat = *seats_.at(meter);
  MeterLedger ledger;
  ledger.device = bus_.ledger(seat.meter->master());
  ledger.probe = bus_.ledger(seat.probe);
  ledger.data_replies = ledger.device->replies;
  ledger.exception_replies = seat.exception_replies;
  ledger.bad_length_replies = seat.bad_length_replies;
  ledger.probes_answered = ledger.probe->replies + seat.probes_refused;
  return ledger;
}

void Poller::run() {
  Clock::time_point next_start = now();
  for (int cycle = 1; settings_.rounds == 0 || cycle <= settings_.rounds; ++cycle) {
    bool missed = false;
    for (auto& seat_ptr : seats_) {
      Seat& seat = *seat_ptr;
      if (stopping()) break;
      if (down_) restore_line();
      if (!down_) run_due_probes();
      if (!seat.standing.online()) {
        // Offline: its round is skipped, whatever the line does.
        seat.standing.skip_round();
        ++seat.skipped_this_period;
        missed = missed || down_;
        continue;
      }
      if (down_) {
        miss_round(seat, cycle);
        missed = true;
        continue;
      }
      take_round(seat, cycle);
      missed = missed || down_;
    }
    if (stopping()) return;
    if (settings_.rounds != 0 && cycle == settings_.rounds) return;

    next_start += settings_.interval;
    if (next_start < now()) next_start = now();
    // A cycle missed while the line is down takes as long as a response
    // time-out, so that even an interval of 0 counts missed rounds at a sane pace.
    if (missed)
      next_start = std::max(next_start, now() + seats_.front()->meter->master().response_timeout());
    // With every meter offline a cycle takes no time: the next one waits for
    // the first probe due.
    if (std::none_of(seats_.begin(), seats_.end(),
                     [](const auto& seat) { return seat->standing.online(); })) {
      Clock::time_point probe = Clock::time_point::max();
      for (const auto& seat : seats_) probe = std::min(probe, seat->standing.next_probe());
      next_start = std::max(next_start, probe);
    }
    wait_until(next_start);
  }
}

void Poller::take_round(Seat& seat, int cycle) {
  SPModbus& master = seat.meter->master();
  observer_.round_begins(seat.index, cycle);
  const long replies_before = bus_.ledger(master)->replies;
  seat.round_answered = false;
  seat.round_refusal.clear();
  const ModbusBus::End end = bus_.transact(
      master, [&] { seat.meter->start_round(); }, Clock::time_point::max(),
      [&] { return seat.meter->round_done() || stopping(); });
  RoundEnd result;
  if (end == ModbusBus::End::line_failed) {
    // The line, not the meter, failed: the round is lost to the outage and
    // does not count towards taking the meter offline.
    lose_line(bus_.line().failure());
    ++seat.missed;
    ++seat.total_missed;
    result.line_lost = true;
    observer_.round_ends(seat.index, result, reason_);
    return;
  }
  if (stopping()) {
    observer_.round_interrupted(seat.index);
    return;
  }
  result.completed = seat.meter->round_done();
  // Whatever the round's end, what its last frame brought with it (a tail, a
  // frame drained after a fault) is judged within the round.
  settle(seat);
  result.answered =
      result.completed || seat.round_answered || bus_.ledger(master)->replies > replies_before;
  if (!result.completed) result.refusal = seat.round_refusal;
  observer_.round_ends(seat.index, result, reason_);
  if (result.completed) {
    seat.refusing.clear();
  } else if (!result.refusal.empty() && result.refusal != seat.refusing) {
    seat.refusing = result.refusal;
    observer_.refusing(seat.index, seat.refusing);
  }
  if (seat.standing.round_ended(result.answered, now())) {
    seat.skipped_this_period = 0;
    observer_.went_offline(seat.index, seat.standing.failed_in_row(), seat.standing.backoff());
  }
}

void Poller::miss_round(Seat& seat, int cycle) {
  observer_.round_begins(seat.index, cycle);
  ++seat.missed;
  ++seat.total_missed;
  RoundEnd result;
  result.line_lost = true;
  observer_.round_ends(seat.index, result, reason_);
}

void Poller::settle(Seat& seat) {
  bus_.settle(seat.meter->master());
}

void Poller::run_due_probes() {
  for (auto& seat : seats_) {
    if (down_ || stopping()) return;
    if (seat->standing.probe_due(now())) probe(*seat);
  }
}

void Poller::probe(Seat& seat) {
  seat.ear->refused = false;
  const ModbusBus::End end = bus_.transact(
      seat.probe, [&] { seat.probe.read(settings_.probe_first, settings_.probe_count); },
      Clock::time_point::max(), [&] { return stopping(); });
  if (end == ModbusBus::End::line_failed) {
    // The probe is due again once the line is back.
    lose_line(bus_.line().failure());
    return;
  }
  if (stopping()) return;
  if (seat.ear->refused) ++seat.probes_refused;
  const bool answered = seat.probe.answered() || seat.ear->refused;
  const Clock::time_point at = now();
  const bool back = seat.standing.probe_ended(answered, at);
  observer_.probe_ended(seat.index, back, seat.standing.this_period(at), seat.standing.backoff());
}

void Poller::wait_until(Clock::time_point until) {
  // Between cycles the line is still read: what arrives now has no request
  // behind it, and the master that had the line last reports it. A probe goes
  // out when it is due, not at its meter's next turn.
  while (now() < until && !stopping()) {
    if (down_) {
      settings_.sleep(std::min<Clock::duration>(until - now(), LinePump::kLongestWait));
      continue;
    }
    run_due_probes();
    if (down_) continue;
    Clock::time_point wake = until;
    for (const auto& seat : seats_)
      if (!seat->standing.online()) wake = std::min(wake, seat->standing.next_probe());
    if (bus_.turn(std::max(wake, now())) < 0) lose_line(bus_.line().failure());
  }
}

void Poller::lose_line(const std::string& failure) {
  if (!settings_.reconnect) throw LineFailed(failure);
  bus_.line().close();
  if (down_) return;
  down_ = true;
  cause_ = reason_ = failure.empty() ? "the line failed" : failure;
  down_since_ = now();
  retry_wait_ = settings_.first_retry;
  next_attempt_ = down_since_ + retry_wait_;
  ++outages_;
  for (auto& seat : seats_) seat->missed = 0;
  observer_.line_down(reason_, retry_wait_);
}

bool Poller::restore_line() {
  if (!down_) return true;
  const Clock::time_point at = now();
  if (at < next_attempt_) return false;
  bus_.line().close();
  std::string error;
  if (!bus_.line().open(error)) {
    reason_ = error;
    retry_wait_ = std::min<Clock::duration>(retry_wait_ * 2, settings_.longest_retry);
    next_attempt_ = at + retry_wait_;
    observer_.line_still_down(reason_, retry_wait_);
    return false;
  }
  const Clock::duration down_for = at - down_since_;
  total_down_ += down_for;
  down_ = false;
  observer_.line_back(down_for, missed_in_outage());
  return true;
}

bool Poller::finish() {
  if (!down_) return false;
  total_down_ += now() - down_since_;
  down_ = false;
  return true;
}
