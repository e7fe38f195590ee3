#include "server.h"

#include "bus_framing.h"
#include "line_check.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace meter_sim {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The mapping spans registers 7 to the end of the writable area, as holding and
// as input registers; the meter decides which of them exist.
constexpr int kFirstMappedRegister = 7;
constexpr int kMappedRegisterCount = kWritableFirst + kWritableCount - kFirstMappedRegister;

// How long a reply may wait for room on the line before it is dropped.
constexpr int kWriteWaitMs = 2000;

// What an RS-485 adapter leaves on the line as it turns around: an idle bus
// read as zero bits.
constexpr uint8_t kTrailingByte = 0x00;

}  // namespace

FrameWait wait_for_frame(Line& line, StopSignals& stop, const ServeOptions& options,
                         steady_clock::time_point last_request) {
  std::optional<milliseconds> timeout;
  if (options.exit_when_idle) {
    const auto idle = std::chrono::duration_cast<milliseconds>(steady_clock::now() - last_request);
    if (idle >= *options.exit_when_idle) {
      if (options.verbose) std::cerr << "pmx-meter-sim: idle, exiting" << std::endl;
      return FrameWait::finished;
    }
    timeout = *options.exit_when_idle - idle;
  }
  short events = 0;
  if (!stop.wait_readable(line.fd(), timeout, events)) return FrameWait::again;
  if ((events & POLLIN) == 0) {
    if (line.connection()) return FrameWait::finished;
    throw std::runtime_error(line.path() + ": the line hung up");
  }
  return FrameWait::arrived;
}

Server::Server(Line& line, Meter& meter, const ServeOptions& options, StopSignals& stop)
    : line_(line), meter_(meter), options_(options), stop_(stop) {
  renew_request_reader();

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  reply_pipe_read_ = FileDescriptor(pipe_ends[0]);
  reply_pipe_write_ = FileDescriptor(pipe_ends[1]);
  reply_encoder_ = rtu_context_on(reply_pipe_write_.get(), "reply encoder", options_.line_settings,
                                  options_.slave);

  mapping_.reset(modbus_mapping_new_start_address(0, 0, 0, 0, kFirstMappedRegister,
                                                  kMappedRegisterCount, kFirstMappedRegister,
                                                  kMappedRegisterCount));
  if (!mapping_) throw std::runtime_error("libmodbus could not allocate the register mapping");
}

// libmodbus's RTU slave takes the frame after a request for another address to
// be that slave's reply, and drops it. On a point-to-point line nobody else
// answers, so the dropped frame would be the client's next request to us; a
// fresh context forgets the expectation.
void Server::renew_request_reader() {
  request_reader_ =
      rtu_context_on(line_.fd(), line_.path(), options_.line_settings, options_.slave);
  // A limit on waiting for the first byte, so a stop is seen even if the line
  // reports readable data that never comes.
  modbus_set_indication_timeout(request_reader_.get(), 1, 0);
}

void Server::run() {
  if (options_.verbose) {
    std::cerr << "pmx-meter-sim: slave " << int{options_.slave} << " on " << line_.path() << ", "
              << options_.line_settings.baud << " baud, parity "
              << (options_.line_settings.parity == 'E'   ? "even"
                  : options_.line_settings.parity == 'O' ? "odd"
                                                         : "none")
              << ", " << options_.line_settings.stop_bits << " stop bit(s), "
              << meter_.round_count() << " round(s)" << std::endl;
  }
  auto last_request = steady_clock::now();
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_.stop_requested()) {
    const FrameWait wait = wait_for_frame(line_, stop_, options_, last_request);
    if (wait == FrameWait::finished) return;
    if (wait == FrameWait::again) continue;
    const auto began = steady_clock::now();

    // A frame that starts after the time another slave had for its reply is
    // the master's next request, which may well be ours.
    if (other_reply_until_ && steady_clock::now() > *other_reply_until_) {
      renew_request_reader();
      other_reply_until_.reset();
    }
    const bool reply_expected = other_reply_until_.has_value();
    other_reply_until_.reset();
    const int length = modbus_receive(request_reader_.get(), request);
    last_request = steady_clock::now();
    if (length > 0) {
      handle(request, length, began);
    } else if (length == 0 && reply_expected) {
      if (options_.verbose) {
        std::cerr << "pmx-meter-sim: ignored a reply from slave " << int{request[0]} << std::endl;
      }
    } else if (length == 0) {
      if (options_.verbose) {
        std::cerr << "pmx-meter-sim: ignored a request for slave " << int{request[0]} << std::endl;
      }
      if (line_.point_to_point()) {
        // The rest of a request libmodbus framed short is not a request.
        if (framed_short_by_libmodbus(request[1]))
          rest_of_request(line_.fd(), Frame(request, request + 4), frame_silence());
        renew_request_reader();
      } else {
        const Frame other(request, request + request_length(request, sizeof request));
        other_reply_until_ = last_request + reply_window(other, options_.line_settings);
      }
    } else if (errno == EMBBADCRC && framed_short_by_libmodbus(request[1])) {
      answer_short_framed(request);
    } else if (errno == ETIMEDOUT || errno >= MODBUS_ENOBASE) {
      // A broken or incomplete frame: a real meter stays silent too.
      if (options_.verbose) {
        std::cerr << "pmx-meter-sim: dropped a bad request: " << modbus_strerror(errno)
                  << std::endl;
      }
    } else if (line_.connection() && (errno == ECONNRESET || errno == EPIPE)) {
      // The client closed the connection.
      return;
    } else {
      throw std::runtime_error(line_.path() + ": " + modbus_strerror(errno));
    }
  }
}

void Server::handle(const uint8_t* request, int length, steady_clock::time_point began,
                    const std::optional<Frame>& collider) {
  const Frame request_bytes(request, request + length);
  if (options_.check_line && line_.held_slave_fd() >= 0 &&
      !line_matches(line_.held_slave_fd(), options_.line_settings)) {
    // Sent at another speed or framing: a real meter hears only noise.
    if (options_.verbose)
      std::cerr << "pmx-meter-sim: ignored a request at other line settings" << std::endl;
    return;
  }
  if (request[0] == MODBUS_BROADCAST_ADDRESS) {
    // Nothing answers a broadcast, and a broadcast read means nothing.
    if (options_.verbose)
      std::cerr << "pmx-meter-sim: ignored broadcast " << hex(request_bytes) << std::endl;
    return;
  }
  const RegisterRequestFields fields = request_fields(request, length);
  const Answer answer = meter_.answer(fields.function, fields.first, fields.count, fields.values);
  if (options_.verbose) {
    std::cerr << "pmx-meter-sim: rounds[" << answer.round << "] request " << hex(request_bytes)
              << std::endl;
  }
  Frame reply = encode(request, length, answer);
  if (collider) {
    if (options_.verbose)
      std::cerr << "pmx-meter-sim: reply collides with " << hex(*collider) << std::endl;
    reply = collided(reply, *collider);
  }
  send(std::move(reply), answer, request_bytes.size(), began);
}

std::optional<Frame> Server::collision_reply(const uint8_t* request, int length) {
  if (request[0] == MODBUS_BROADCAST_ADDRESS || request[0] == options_.slave) return std::nullopt;
  const RegisterRequestFields fields = request_fields(request, length);
  const std::optional<Answer> answer =
      meter_.answer_for_other(request[0], fields.function, fields.first, fields.count);
  if (!answer) return std::nullopt;
  if (options_.verbose) {
    std::cerr << "pmx-meter-sim: rounds[" << answer->round << "] fault collision: slave "
              << int{options_.slave} << " answers the request for slave " << int{request[0]}
              << std::endl;
  }
  // libmodbus echoes the request's address: the reply claims to come from
  // the slave that was asked.
  return encode(request, length, *answer);
}

Frame Server::encode(const uint8_t* request, int length, const Answer& answer) {
  int written = 0;
  if (answer.kind == Answer::Kind::kException) {
    written = modbus_reply_exception(reply_encoder_.get(), request, answer.exception_code);
  } else {
    for (const auto& [address, value] : meter_.registers()) {
      mapping_->tab_registers[address - kFirstMappedRegister] = value;
      mapping_->tab_input_registers[address - kFirstMappedRegister] = value;
    }
    written = modbus_reply(reply_encoder_.get(), request, length, mapping_.get());
  }
  if (written <= 0) {
    throw std::runtime_error(std::string("libmodbus built no reply: ") + modbus_strerror(errno));
  }
  Frame reply(static_cast<size_t>(written));
  if (::read(reply_pipe_read_.get(), reply.data(), reply.size()) != written) {
    throw std::runtime_error("the reply did not come back whole from libmodbus");
  }
  return reply;
}

void Server::send(Frame reply, const Answer& answer, size_t request_length,
                  steady_clock::time_point began) {
  std::chrono::microseconds hold{0};
  steady_clock::time_point hold_from = began;
  if (options_.pace) {
    hold = wire_time(request_length + reply.size());
    hold_from = std::max(began, line_.last_reply_end() + frame_silence());
  }
  std::vector<Frame> pieces;
  milliseconds pause{0};
  std::string label = "reply";
  if (answer.fault) {
    const Fault& fault = *answer.fault;
    label = std::string("reply with fault ") + fault_name(fault.kind);
    switch (fault.kind) {
      case FaultKind::kNoReply:
        if (options_.verbose) std::cerr << "pmx-meter-sim: fault no_reply: no reply" << std::endl;
        return;
      case FaultKind::kCrc:
        reply = with_corrupt_crc(std::move(reply));
        break;
      case FaultKind::kWrongSlave:
        reply = from_slave(std::move(reply), fault.reply_slave);
        break;
      case FaultKind::kLate:
        hold += milliseconds(fault.delay_ms);
        break;
      case FaultKind::kFrozen:
        // Nothing is read meanwhile: the requests that come queue up on the
        // line and are answered in order afterwards.
        hold += milliseconds(fault.freeze_ms);
        break;
      case FaultKind::kNoiseBefore:
      case FaultKind::kNoiseAfter:
        break;
      case FaultKind::kSplit:
        pieces = split_frame(reply, fault.pieces);
        pause = milliseconds(fault.pause_ms);
        break;
      case FaultKind::kTrickle:
        pieces = split_frame(reply, reply.size());
        pause = milliseconds(fault.byte_ms);
        break;
      case FaultKind::kTrailing:
        // Sent with the reply in one write: no silence between them.
        reply.insert(reply.end(), fault.trailing_bytes, kTrailingByte);
        break;
      case FaultKind::kException:
      case FaultKind::kCollision:
        break;
    }
  }
  if (pieces.empty()) pieces.push_back(reply);
  if (options_.verbose) std::cerr << "pmx-meter-sim: " << label << " " << hex(reply) << std::endl;

  // The request was on the wire from its first byte on, as on a real line.
  stop_.sleep_until(hold_from + hold);
  const Fault* noise_fault = answer.fault ? &*answer.fault : nullptr;
  if (noise_fault != nullptr && noise_fault->kind == FaultKind::kNoiseBefore) {
    write_noise(noise_fault->noise_bytes);
    stop_.sleep_for(std::max<std::chrono::microseconds>(milliseconds(noise_fault->noise_gap_ms),
                                                        frame_silence()));
  }
  const auto now = steady_clock::now();
  if (now < quiet_until_)
    stop_.sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(quiet_until_ - now));
  for (size_t i = 0; i < pieces.size() && !stop_.stop_requested(); ++i) {
    if (i > 0) stop_.sleep_for(pause);
    write_all(pieces[i]);
  }
  line_.reply_ended(steady_clock::now());
  if (noise_fault != nullptr && noise_fault->kind == FaultKind::kNoiseAfter) {
    stop_.sleep_for(milliseconds(noise_fault->noise_delay_ms));
    write_noise(noise_fault->noise_bytes);
  }
}

Frame Server::noise(size_t length) const {
  // Our address and function 3 make the host read on for a reply; the byte
  // count after them matches no read the host makes.
  Frame bytes{options_.slave, kReadHoldingRegisters, 0xE7};
  uint8_t next = 0x5A;
  while (bytes.size() < length) {
    bytes.push_back(next);
    next = static_cast<uint8_t>(next * 29u + 71u);
  }
  bytes.resize(length);
  return bytes;
}

void Server::write_noise(size_t length) {
  const Frame bytes = noise(length);
  if (options_.verbose) std::cerr << "pmx-meter-sim: noise " << hex(bytes) << std::endl;
  write_all(bytes);
  // A host reads with some delay of its own: a margin on top of the silence
  // keeps the noise apart from the next frame on every reasonable machine.
  quiet_until_ = steady_clock::now() + frame_silence() + milliseconds(10);
}

std::chrono::microseconds Server::frame_silence() const {
  const double character_us = 1e6 * bits_per_character(options_.line_settings) /
                              static_cast<double>(options_.line_settings.baud);
  return std::chrono::microseconds(
      std::llround(options_.line_settings.baud > 19200 ? 1750.0 : std::ceil(3.5 * character_us)));
}

void Server::write_all(const Frame& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(line_.fd(), bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && line_.connection() && (errno == EPIPE || errno == ECONNRESET)) {
      return;  // the client went away; the next read ends the connection
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::runtime_error(line_.path() + ": write: " + std::strerror(errno));
    }
    pollfd room{line_.fd(), POLLOUT, 0};
    if (::poll(&room, 1, kWriteWaitMs) <= 0) {
      // Nobody reads the line: keep serving rather than hang on one reply.
      std::cerr << "pmx-meter-sim: " << line_.path() << ": line full, reply dropped" << std::endl;
      return;
    }
  }
}

std::chrono::microseconds Server::wire_time(size_t characters) const {
  const double character_us = 1e6 * bits_per_character(options_.line_settings) /
                              static_cast<double>(options_.line_settings.baud);
  // Above 19200 baud the silent interval is a fixed 1.75 ms instead of 3.5 characters.
  const double gap_us = options_.line_settings.baud > 19200 ? 1750.0 : 3.5 * character_us;
  // The gap that ends the request; the one after the reply is kept before the next.
  return std::chrono::microseconds(
      std::llround(static_cast<double>(characters) * character_us + gap_us));
}

}  // namespace meter_sim
