/*
 * Shares one serial line among several masters. Each master gets a port of its own, and the bus
 * lets only the seat in `owner_` write, read or flush the wire. transact() takes the line over
 * once it is silent, runs `start` to send and pumps until the transaction ends. The ports and the
 * pump's hooks book traffic to the owner's ledger and move `last_activity_` on, from which
 * free_at() tells when another master may follow.
 */
#include "modbus_bus.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "master_engine.h"
#include "modbus_rtu.h"

namespace {

constexpr double kBucketGrowth = 1.01;
constexpr double kFirstBucketMicroseconds = 10;

// Bucket 0 holds times under 10 us; each later one reaches 1% further than the one before. 1000 us
// gives ln(100)/ln(1.01) = 462.8, so bucket 463, whose top is 1002 us.
std::size_t bucket_of(std::chrono::microseconds time) {
  const auto us = static_cast<double>(time.count());
  if (us < kFirstBucketMicroseconds) return 0;
  return 1 + static_cast<std::size_t>(std::log(us / kFirstBucketMicroseconds) /
                                      std::log(kBucketGrowth));
}

std::chrono::microseconds bucket_top(std::size_t bucket) {
  const double top =
      kFirstBucketMicroseconds * std::pow(kBucketGrowth, static_cast<double>(bucket));
  return std::chrono::microseconds(static_cast<long long>(std::ceil(top)));
}

}  // namespace

void ResponseTimes::add(Duration time) {
  if (time < Duration::zero()) time = Duration::zero();
  const std::size_t bucket = bucket_of(time);
  if (bucket >= buckets_.size()) buckets_.resize(bucket + 1, 0);
  ++buckets_[bucket];
  ++count_;
  longest_ = std::max(longest_, time);
}

// Walks the buckets up to the one holding the wanted rank: a fraction of 0.5 over 5 times is 2.5,
// so the third shortest. The result is that bucket's top, at most about 1% high, and capped so
// that it never exceeds the longest time seen.
ResponseTimes::Duration ResponseTimes::percentile(double fraction) const {
  if (count_ == 0) return Duration::zero();
  const double wanted = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_);
  const auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(wanted)));
  std::size_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank) return std::min(bucket_top(bucket), longest_);
  }
  return longest_;
}

// A master's link on the bus: the line itself for everything but the wire,
// whose use the bus rules.
class ModbusBus::Port : public SerialLink {
 public:
  Port(ModbusBus* bus, Seat* seat, std::shared_ptr<SerialLink> line)
      : bus_(bus), seat_(seat), line_(std::move(line)) {}

  // The bus is gone: the port refuses the wire from now on.
  void leave() { bus_ = nullptr; }

  bool open(std::string& error) override { return line_->open(error); }
  // Not ruled by ownership: closing one port closes the line for every master on the bus.
  void close() override { line_->close(); }
  bool is_open() const override { return line_->is_open(); }
  bool send(const unsigned char* bytes, std::size_t length) override {
    return bus_ != nullptr && bus_->port_send(*seat_, bytes, length);
  }
  bool set_parity(EnumParity parity) override { return line_->set_parity(parity); }
  // A flush by a master without the line would throw away bytes the owner is waiting for.
  void discard_input() override {
    if (bus_ != nullptr && bus_->owner_ == seat_) line_->discard_input();
  }
  long receive(unsigned char* buffer, std::size_t capacity,
               std::chrono::microseconds wait) override {
    // -1 tells of a failed line once the bus is gone, whereas a master merely without the line
    // gets 0 from port_receive.
    return bus_ == nullptr ? -1 : bus_->port_receive(*seat_, buffer, capacity, wait);
  }
  Clock::time_point now() const override { return line_->now(); }
  std::string failure() const override { return line_->failure(); }

 private:
  ModbusBus* bus_;
  Seat* seat_;
  std::shared_ptr<SerialLink> line_;
};

ModbusBus::ModbusBus(std::shared_ptr<SerialLink> line)
    : line_(std::move(line)), pump_(*line_), made_(line_->now()) {
  set_line_speed(9600, ParityNone, 1);
  // The first hook saves the open request's end because port_send overwrites `request_end_` when
  // handling the reply sends the next request. The second measures the response time from the
  // saved copy.
  pump_.set_handover_hooks(
      [this](long received, Clock::time_point arrived) {
        heard(*owner_, received, arrived);
        handover_awaited_ = request_open_;
        handover_request_end_ = request_end_;
        handover_arrived_ = arrived;
      },
      [this](int replies) {
        if (replies <= 0 || !handover_awaited_) return;
        owner_->ledger.replies += replies;
        owner_->ledger.response_times.add(std::chrono::duration_cast<std::chrono::microseconds>(
            handover_arrived_ - handover_request_end_));
        // The reply may have sent the next request from inside.
        if (!owner_->master->transaction_pending() || request_end_ == handover_request_end_)
          request_open_ = false;
      });
}

ModbusBus::~ModbusBus() {
  // Masters share ownership of their ports, so a port may outlive the bus and must not keep
  // pointing to it.
  for (auto& seat : seats_) seat->port->leave();
}

void ModbusBus::set_line_speed(int baud_rate, EnumParity parity, int stop_bits) {
  // Start bit, 8 data bits, parity if any, stop bits: 10 bits without parity at 9600 baud make
  // 1.04 ms a character.
  const int bits = 1 + 8 + (parity == ParityNone ? 0 : 1) + (stop_bits == 2 ? 2 : 1);
  const int baud = baud_rate > 0 ? baud_rate : 9600;
  character_time_ = std::chrono::nanoseconds(1000000000LL * bits / baud);
  frame_silence_ = modbus_rtu::frame_silence(baud, bits);
}

void ModbusBus::attach(SPModbus& master) {
  if (seat_of(master) != nullptr) return;
  // The port keeps a plain pointer to its seat, so the seat lives on the heap, where its address
  // stays put as `seats_` grows.
  auto seat = std::make_unique<Seat>();
  seat->master = &master;
  seat->port = std::make_shared<Port>(this, seat.get(), line_);
  master.attach_link(seat->port);
  if (frame_observer_ != nullptr) master.engine().observe(frame_observer_);
  seats_.push_back(std::move(seat));
}

void ModbusBus::observe_frames(FrameObserver* observer) {
  frame_observer_ = observer;
  for (auto& seat : seats_) seat->master->engine().observe(observer);
}

ModbusBus::Seat* ModbusBus::seat_of(const SPModbus& master) {
  for (auto& seat : seats_)
    if (seat->master == &master) return seat.get();
  return nullptr;
}

const ModbusBus::Seat* ModbusBus::seat_of(const SPModbus& master) const {
  for (const auto& seat : seats_)
    if (seat->master == &master) return seat.get();
  return nullptr;
}

const BusLedger* ModbusBus::ledger(const SPModbus& master) const {
  const Seat* seat = seat_of(master);
  return seat != nullptr ? &seat->ledger : nullptr;
}

ModbusBus::Clock::duration ModbusBus::wire_time(std::size_t characters) const {
  return std::chrono::duration_cast<Clock::duration>(character_time_ *
                                                     static_cast<long long>(characters));
}

double ModbusBus::utilisation() const {
  const auto wall = std::chrono::duration<double>(line_->now() - made_).count();
  if (wall <= 0) return 0;
  return std::chrono::duration<double>(character_time_).count() * static_cast<double>(characters_) /
         wall;
}

ModbusBus::Clock::time_point ModbusBus::free_at(const SPModbus& master) const {
  // The master that had the line keeps it: its requests follow one another
  // as they always did, and after its own fault it holds them itself.
  if (owner_ == nullptr || owner_->master == &master || !any_activity_) return Clock::time_point{};
  // Both waits count from the last activity and the longer one rules: with 4 ms of frame silence
  // and a quiet period of 1000 ms, a settling owner keeps the line for 1000 ms.
  Clock::time_point free = last_activity_ + frame_silence_;
  if (owner_->master->line_settling())
    free = std::max(free, last_activity_ + owner_->master->quiet_period());
  return free;
}

// When this ends during the wait for the line, `start` has not run and the ownership is unchanged.
ModbusBus::End ModbusBus::transact(SPModbus& master, const std::function<void()>& start,
                                   Clock::time_point until, const std::function<bool()>& done) {
  attach(master);
  Seat* seat = seat_of(master);
  std::optional<Clock::duration> waited_in_vain;
  if (owner_ != seat) {
    // The line is pumped for the master that has it until it is done and the
    // wire has been silent long enough; bytes meanwhile move the silence on.
    // A line that never falls silent (a babbling device, another master) is
    // taken anyway after the quiet period and a response time-out.
    const Clock::time_point entered = line_->now();
    Clock::time_point give_up = entered + master.response_timeout();
    if (owner_ != nullptr) give_up += owner_->master->quiet_period();
    for (;;) {
      if (done && done()) return End::done;
      const Clock::time_point now = line_->now();
      // While the owner's transaction is pending even `give_up` does not take the line; only
      // `done`, `until` or a failed line ends the wait.
      const bool busy = owner_ != nullptr && owner_->master->transaction_pending();
      if (!busy && now >= free_at(master)) break;
      if (!busy && now >= give_up) {
        waited_in_vain = now - entered;
        break;
      }
      if (now >= until) return End::until;
      Clock::time_point wait_until = until;
      if (!busy) wait_until = std::min({wait_until, free_at(master), give_up});
      if (turn(wait_until) < 0) return End::line_failed;
    }
    // The master leaving the line reports a tail it has seen end.
    if (owner_ != nullptr) owner_->master->check_response_timeout(line_->now());
    // Must come before `start`, since port_send refuses a master that is not the owner.
    owner_ = seat;
  }
  if (start) start();
  if (waited_in_vain)
    master.line_not_silent(std::chrono::duration_cast<std::chrono::milliseconds>(*waited_in_vain));
  for (;;) {
    // Asked before the idle check, so a condition met by the last reply returns done, not idle.
    if (done && done()) return End::done;
    if (!master.transaction_pending()) return End::idle;
    if (line_->now() >= until) return End::until;
    if (turn(until) < 0) return End::line_failed;
  }
}

long ModbusBus::turn(Clock::time_point until) {
  pump_.set_master(owner_ != nullptr ? owner_->master : nullptr);
  const long n = pump_.turn(until);
  // A transaction that ended without a reply closes its request too, so that a later handover is
  // not timed against it.
  if (owner_ != nullptr && n >= 0 && !owner_->master->transaction_pending()) request_open_ = false;
  return n;
}

void ModbusBus::heard(Seat& seat, long received, Clock::time_point arrived) {
  seat.ledger.characters_heard += received;
  characters_ += received;
  any_activity_ = true;
  // port_send may have set the last activity ahead to the request's computed end; an earlier
  // arrival must not pull it back.
  last_activity_ = std::max(last_activity_, arrived);
}

// Each arrival starts the silence anew, up to one response time-out in all. The pumping serves the
// line's owner; `master` supplies the times and reports its held frames, even after the line
// failed.
bool ModbusBus::settle(SPModbus& master) {
  const Clock::duration silence = master.frame_silence() + std::chrono::microseconds(1);
  const Clock::time_point give_up = line_->now() + master.response_timeout();
  bool alive = true;
  for (;;) {
    const Clock::time_point quiet = std::min(line_->now() + silence, give_up);
    const long received = turn(quiet);
    if (received < 0) alive = false;
    if (received <= 0 || line_->now() >= give_up) break;
  }
  master.engine().report_held_frames();
  return alive;
}

bool ModbusBus::port_send(Seat& seat, const unsigned char* bytes, std::size_t length) {
  // One request on the wire at a time: only the master with the line writes.
  if (owner_ != &seat) return false;
  if (!line_->send(bytes, length)) return false;
  const Clock::time_point written = line_->now();
  ++seat.ledger.requests;
  seat.ledger.characters_sent += static_cast<long>(length);
  characters_ += static_cast<long>(length);
  // The request counts as on the wire for its characters' time after the write returned: 8
  // characters of 1.04 ms end 8.3 ms later.
  request_end_ = written + wire_time(length);
  request_open_ = true;
  any_activity_ = true;
  last_activity_ = std::max(last_activity_, request_end_);
  return true;
}

long ModbusBus::port_receive(Seat& seat, unsigned char* buffer, std::size_t capacity,
                             std::chrono::microseconds wait) {
  // A master drains the line itself while it settles; the line is not its
  // to read when another master has it.
  if (owner_ != &seat) return 0;
  const long n = line_->receive(buffer, capacity, wait);
  // Bytes read here do not pass through the pump's hooks, so they are booked here.
  if (n > 0) heard(seat, n, line_->now());
  return n;
}
