/*
 * Serves several simulated Modbus RTU slaves on one line. site_slaves() checks the --meter and
 * --dead values, SiteMeters loads a scenario for each meter, and SiteServer builds one Server per
 * meter. run() reads and frames the bytes itself, then hands a request to the Server at its
 * address, along with a colliding reply if another meter shows one. Other addresses get no answer,
 * but on a shared line run() remembers whose reply may come next, so as not to take it for a
 * request.
 */
#include "site_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "bus_framing.h"
#include "scenario.h"

namespace meter_sim {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// As libmodbus waits for the next byte of a frame.
constexpr milliseconds kByteWait{500};

uint8_t slave_address(const std::string& text, const std::string& option,
                      const std::string& value) {
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  // Three digits at most cannot overflow std::stoi. Text that fails the check becomes 0, which the
  // range test refuses: "12a" and "1000" fail that way, while "007" passes as 7.
  const int address = digits ? std::stoi(text) : 0;
  if (address < 1 || address > 247)
    throw std::invalid_argument(option + " " + value + ": the address must be 1 to 247");
  return static_cast<uint8_t>(address);
}

}  // namespace

std::vector<SiteSlave> site_slaves(const std::vector<std::string>& meters,
                                   const std::vector<std::string>& dead) {
  std::vector<SiteSlave> slaves;
  // Both loops add through this check, so "--meter 5" with "--dead 5" is refused just like
  // "--meter 5" twice.
  const auto add = [&](SiteSlave slave, const std::string& option, const std::string& value) {
    for (const SiteSlave& other : slaves)
      if (other.address == slave.address)
        throw std::invalid_argument(option + " " + value + ": address " +
                                    std::to_string(slave.address) + " is served twice");
    slaves.push_back(std::move(slave));
  };
  for (const std::string& value : meters) {
    const auto colon = value.find(':');
    SiteSlave slave;
    slave.address = slave_address(value.substr(0, colon), "--meter", value);
    if (colon != std::string::npos) {
      slave.scenario = value.substr(colon + 1);
      // An empty scenario means steady_scenario() to SiteMeters, so "5:" would otherwise pass for
      // a plain "5".
      if (slave.scenario.empty())
        throw std::invalid_argument("--meter " + value + ": no scenario after the colon");
    }
    add(std::move(slave), "--meter", value);
  }
  for (const std::string& value : dead) {
    SiteSlave slave;
    slave.address = slave_address(value, "--dead", value);
    slave.dead = true;
    add(std::move(slave), "--dead", value);
  }
  return slaves;
}

SiteMeters::SiteMeters(const std::vector<SiteSlave>& slaves) {
  for (const SiteSlave& slave : slaves) {
    if (slave.dead) {
      dead.push_back(slave.address);
    } else {
      live.emplace(slave.address, slave.scenario.empty()
                                      ? steady_scenario()
                                      : load_scenario(slave.scenario, slave.address));
    }
  }
}

SiteServer::SiteServer(Line& line, SiteMeters& meters, const ServeOptions& options,
                       StopSignals& stop)
    : line_(line), options_(options), stop_(stop), dead_(meters.dead) {
  // Each Server keeps a reference to its meter, so `meters` must outlive this object. They share
  // line_, which holds the end of the last reply: paced replies of different meters keep their
  // silence too.
  for (auto& [address, meter] : meters.live) {
    ServeOptions own = options_;
    own.slave = address;
    live_[address] = std::make_unique<Server>(line_, meter, own, stop_);
  }
}

SiteServer::~SiteServer() = default;

// Grows `frame` to `length` bytes and takes no more, so the start of a following frame stays on
// the line. On false, the bytes read so far remain in `frame`; line_closed_ tells a closed line
// from a stop or a pause longer than kByteWait.
bool SiteServer::read_up_to(Frame& frame, size_t length) {
  while (frame.size() < length) {
    short events = 0;
    if (!stop_.wait_readable(line_.fd(), kByteWait, events)) return false;
    if ((events & POLLIN) == 0) {
      line_closed_ = line_.connection();
      if (!line_closed_) throw std::runtime_error(line_.path() + ": the line hung up");
      return false;
    }
    uint8_t buffer[256];
    const ssize_t got = ::read(line_.fd(), buffer, std::min(sizeof buffer, length - frame.size()));
    if (got > 0) {
      frame.insert(frame.end(), buffer, buffer + got);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (got < 0 && !line_.connection())
        throw std::runtime_error(line_.path() + ": read: " + std::strerror(errno));
      line_closed_ = true;
      return false;
    }
  }
  return true;
}

void SiteServer::skip_to_silence() {
  // The cast drops the fraction of a millisecond, and the added one makes up for it: 1750 us
  // becomes 1 ms, then 2 ms, never less than the silence itself.
  const auto silence =
      std::chrono::duration_cast<milliseconds>(frame_silence(options_.line_settings)) +
      milliseconds(1);
  for (;;) {
    short events = 0;
    if (!stop_.wait_readable(line_.fd(), silence, events) || (events & POLLIN) == 0) return;
    uint8_t buffer[256];
    const ssize_t got = ::read(line_.fd(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// The first meter with a collision to show wins, and those after it are not asked. The addressed
// meter is skipped because it answers through handle().
std::optional<Frame> SiteServer::colliding_reply(const Frame& request) {
  for (auto& [address, server] : live_) {
    if (address == request[0]) continue;
    std::optional<Frame> reply =
        server->collision_reply(request.data(), static_cast<int>(request.size()));
    if (reply) return reply;
  }
  return std::nullopt;
}

void SiteServer::run() {
  if (options_.verbose) {
    std::cerr << "pmx-meter-sim: " << live_.size() << " meter(s) and " << dead_.size()
              << " dead address(es) on " << line_.path() << std::endl;
  }
  auto last_request = steady_clock::now();
  while (!stop_.stop_requested()) {
    const FrameWait wait = wait_for_frame(line_, stop_, options_, last_request);
    if (wait == FrameWait::finished) return;
    if (wait == FrameWait::again) continue;
    const auto start = steady_clock::now();
    Frame frame;
    // Another slave's reply comes from that slave and within its window;
    // anything else is the master's next request.
    const bool complete = read_up_to(frame, 2);
    const bool reply =
        complete && awaited_ && start <= awaited_->until && frame[0] == awaited_->slave;
    // The expectation covers one frame only, whatever that frame turns out to be.
    awaited_.reset();
    size_t length = 0;
    // A length of 0 means the bytes so far do not tell it, so one more is read. A function 3 reply
    // has its byte count in the third byte: a count of 4 makes 3 + 4 + 2 = 9 bytes with the CRC.
    while (complete &&
           (length = reply ? reply_length(frame.data(), frame.size())
                           : request_length(frame.data(), frame.size())) == 0 &&
           read_up_to(frame, frame.size() + 1)) {
    }
    if (line_closed_) return;
    // No skip_to_silence() is needed here: the line has already been quiet for kByteWait, or a
    // stop was requested.
    if (length == 0 || !read_up_to(frame, length)) {
      if (line_closed_) return;
      if (options_.verbose)
        std::cerr << "pmx-meter-sim: dropped a frame cut short: " << hex(frame) << std::endl;
      continue;
    }
    last_request = steady_clock::now();
    if (reply) {
      if (options_.verbose)
        std::cerr << "pmx-meter-sim: ignored a reply from slave " << int{frame[0]} << std::endl;
      continue;
    }
    if (!has_valid_crc(frame)) {
      // A real meter stays silent and finds the next frame after a silence.
      if (options_.verbose)
        std::cerr << "pmx-meter-sim: dropped a bad request: " << hex(frame) << std::endl;
      skip_to_silence();
      continue;
    }
    const uint8_t address = frame[0];
    // Leaving here keeps a broadcast from showing a collision or opening a reply window, as no
    // slave answers it.
    if (address == 0) {
      if (options_.verbose)
        std::cerr << "pmx-meter-sim: ignored broadcast " << hex(frame) << std::endl;
      continue;
    }
    const auto live = live_.find(address);
    if (live != live_.end()) {
      // `start` was taken before the frame was read, so a paced reply is timed from the request's
      // first byte.
      live->second->handle(frame.data(), static_cast<int>(frame.size()), start,
                           colliding_reply(frame));
      continue;
    }
    if (options_.verbose) {
      // Dead and unlisted addresses are treated alike; the list changes only the log text.
      const bool dead = std::find(dead_.begin(), dead_.end(), address) != dead_.end();
      std::cerr << "pmx-meter-sim: ignored a request for " << (dead ? "dead " : "") << "slave "
                << int{address} << std::endl;
    }
    // Only a shared line carries other slaves' replies.
    if (!line_.point_to_point())
      awaited_ = AwaitedReply{address, last_request + reply_window(frame, options_.line_settings)};
  }
}

}  // namespace meter_sim
