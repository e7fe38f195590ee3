/*
 * Plays heard rounds into meter devices, so that they process replies another master asked for.
 * The constructor sets up one controller, session and device per slave address, each on a link
 * that sends nothing. feed() then picks the meter by the round's slave, moves that link's clock to
 * the heard times and hands over each reply's bytes between begin_round() and end_round(). The
 * destructor closes the devices' ports.
 */
#include "listen/round_feeder.h"

#include "commands/command_checks.h"
#include "host/spmodbus.h"
#include "serial_link.h"
#include "shared/bench_error.h"

namespace bench_host {

// A line that takes every frame and delivers nothing: the device's own
// requests never reach a wire. Its clock is the heard traffic's.
class SwallowingLink final : public SerialLink {
 public:
  bool open(std::string&) override {
    open_ = true;
    return true;
  }
  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  // Reports success, so the device carries on as if its request had gone out.
  bool send(const unsigned char*, std::size_t) override { return true; }
  bool set_parity(EnumParity) override { return true; }
  void discard_input() override {}
  // Replies do not come this way: feed() passes them straight to the master.
  long receive(unsigned char*, std::size_t, std::chrono::microseconds) override { return 0; }
  // Stands still between calls of set_now(), so the device sees heard time and not the time of the
  // replay.
  Clock::time_point now() const override { return now_; }
  void set_now(Clock::time_point now) { now_ = now; }

 private:
  bool open_ = false;
  Clock::time_point now_{};
};

namespace {

// Heard times start at 0; the device's clock starts well past its epoch.
SerialLink::Clock::time_point on_device_clock(std::chrono::microseconds heard) {
  return SerialLink::Clock::time_point(std::chrono::hours(1) + heard);
}

}  // namespace

RoundFeeder::RoundFeeder(const std::vector<FedMeter>& meters, std::FILE* view) {
  for (const FedMeter& fed : meters) {
    Meter meter;
    meter.controller = std::make_shared<BenchController>(view);
    if (!fed.name.empty()) meter.controller->set_meter_name(fed.name);
    meter.session = std::make_unique<DeviceSession>(fed.device, meter.controller);
    meter.session->require_init_success();
    meter.controller->set_alarm_catalog(alarm_catalog_of(*meter.session));
    ORNSPDevice& device = meter.session->device();
    meter.master = dynamic_cast<SPModbus*>(&device);
    if (meter.master == nullptr)
      throw InputError(meter.session->plugin_path() +
                       ": the plug-in's device is not a Modbus master");
    // Shared with the device, so a clock set here by feed() is the one the device reads.
    meter.link = std::make_shared<SwallowingLink>();
    device.attach_link(meter.link);
    if (!device.OpenPort())
      throw InputError(fed.device.settings_path + ": cannot start the device");
    const auto slave = static_cast<uint8_t>(meter.master->slave_address());
    // Checked before anything is stored, as emplace() would silently keep the first meter and drop
    // the second.
    if (meters_.count(slave) > 0)
      throw InputError(fed.device.settings_path + ": slave " + std::to_string(slave) +
                       " is given twice");
    order_.push_back(slave);
    meters_.emplace(slave, std::move(meter));
  }
}

RoundFeeder::~RoundFeeder() {
  for (auto& [slave, meter] : meters_) meter.session->device().ClosePort();
}

// Needs at least one meter; the first is the first one given, not the lowest address.
const ORNSPDevice& RoundFeeder::first_device() const {
  return meters_.at(order_.front()).session->device();
}

void RoundFeeder::feed(const HeardRound& round) {
  // Throws std::out_of_range for a slave that was not among the meters given.
  Meter& meter = meters_.at(round.slave);
  meter.controller->begin_round(++meter.rounds);
  // Set before the refresh, so that what the device starts there is timed from the first heard
  // request.
  meter.link->set_now(on_device_clock(round.reads.front().request_end));
  meter.session->device().RefreshStatus();
  for (const modbus_rtu::HeardTransaction& read : round.reads) {
    // The device asked for this block when the controller did.
    meter.link->set_now(on_device_clock(read.request_end));
    meter.master->check_response_timeout(on_device_clock(read.request_end));
    const auto arrived = on_device_clock(read.reply_end);
    meter.link->set_now(arrived);
    // The clock already stands at the reply's end: a request ending at 10 ms and a reply ending at
    // 45 ms are 35 ms apart for the device too.
    meter.master->process_arrival(read.reply_bytes.data(), read.reply_bytes.size(), arrived);
  }
  meter.controller->end_round();
}

}  // namespace bench_host
