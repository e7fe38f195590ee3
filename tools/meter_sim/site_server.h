// Several simulated meters on one line, each at its own slave address with its
// own scenario, and addresses that are served dead: requests to them are read
// and never answered, as a meter that has gone silent on a real bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line.h"
#include "meter.h"
#include "rtu_frame.h"
#include "server.h"
#include "stop_signals.h"

namespace meter_sim {

// One address on the line: a meter playing `scenario` (steady without one), or
// a dead one.
struct SiteSlave {
  uint8_t address = 1;
  std::string scenario;  // empty: the steady meter
  bool dead = false;
};

// The slaves of `--meter ADDRESS[:SCENARIO]` and `--dead ADDRESS` options, in
// that order. Throws std::invalid_argument naming the option and its value for
// an address that is not 1 to 247 or is given twice.
std::vector<SiteSlave> site_slaves(const std::vector<std::string>& meters,
                                   const std::vector<std::string>& dead);

// The meters of a site, kept from one connection to the next.
class SiteMeters {
 public:
  // `slaves` have distinct addresses. Fails with ScenarioError for a scenario
  // that cannot be read.
  explicit SiteMeters(const std::vector<SiteSlave>& slaves);

  std::map<uint8_t, Meter> live;
  std::vector<uint8_t> dead;
};

class SiteServer {
 public:
  // options.slave is not used. Fails with std::runtime_error when libmodbus or
  // the system refuse resources.
  SiteServer(Line& line, SiteMeters& meters, const ServeOptions& options, StopSignals& stop);
  ~SiteServer();

  // Answers requests until a stop signal arrives, the line has been idle for
  // options.exit_when_idle, or a connection ends. Fails with
  // std::runtime_error when the line fails.
  void run();

 private:
  // Reads until `frame` holds `length` bytes; false when the line stays
  // silent for longer than a byte may take, a stop is requested or the
  // connection ends (line_closed_).
  bool read_up_to(Frame& frame, size_t length);
  // Drops what arrives until the line has been silent for a frame silence.
  void skip_to_silence();
  // The reply another meter sends at once with the addressed one's, when a
  // collision fault of its own is due for this request.
  std::optional<Frame> colliding_reply(const Frame& request);

  Line& line_;
  ServeOptions options_;
  StopSignals& stop_;
  std::map<uint8_t, std::unique_ptr<Server>> live_;
  std::vector<uint8_t> dead_;
  // After a request no meter here answers, on a shared line: that slave, and
  // until when a frame from it is its reply.
  struct AwaitedReply {
    uint8_t slave;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<AwaitedReply> awaited_;
  bool line_closed_ = false;  // the client closed the connection
};

}  // namespace meter_sim
