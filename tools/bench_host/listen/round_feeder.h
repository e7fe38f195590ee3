// The heard rounds of each known slave fed to a device of the loaded plug-in,
// as a run feeds the replies to its requests: the device asks for each block
// as it would on its own line, its requests go nowhere, and the replies the
// listener heard answer them. So the round line shows what the controller's
// plug-in makes of that traffic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listen/line_listener.h"
#include "run/bench_controller.h"
#include "session/device_session.h"

class SPModbus;

namespace bench_host {

class SwallowingLink;

struct FedMeter {
  std::string name;  // empty for a single meter
  DeviceOptions device;
};

class RoundFeeder {
 public:
  // Loads a device per meter and runs its settings step; its slave address is
  // the one its settings give. Round lines go to `view`. Throws InputError for
  // bad settings, a plug-in that does not load, or two meters at one address.
  RoundFeeder(const std::vector<FedMeter>& meters, std::FILE* view);
  ~RoundFeeder();

  bool knows(uint8_t slave) const { return meters_.count(slave) > 0; }
  // The line the first meter's settings give.
  const ORNSPDevice& first_device() const;

  // Feeds `round` to its slave's device and prints the round line.
  void feed(const HeardRound& round);

 private:
  struct Meter {
    std::shared_ptr<BenchController> controller;
    std::unique_ptr<DeviceSession> session;
    std::shared_ptr<SwallowingLink> link;
    SPModbus* master = nullptr;
    int rounds = 0;
  };
  std::map<uint8_t, Meter> meters_;
  std::vector<uint8_t> order_;
};

}  // namespace bench_host
