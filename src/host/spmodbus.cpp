// The Modbus RTU master: one read transaction at a time, its receive buffer and
// its response time-out. Framing is left to modbus_rtu; the line to the link.
#include "host/spmodbus.h"

#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>

#include <json/writer.h>

#include "modbus_rtu.h"

namespace {

constexpr int kMinSlaveAddress = 1;
constexpr int kMaxSlaveAddress = 247;
constexpr int kMinResponseTimeoutMs = 10;
constexpr int kMaxResponseTimeoutMs = 60000;
constexpr int kStandardBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int kRegisterSpace = 65536;

std::string hex(unsigned int value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// "read of 44 registers at 366": the request a fault belongs to.
std::string describe_read(int first, int count) {
  return "read of " + std::to_string(count) + (count == 1 ? " register at " : " registers at ") +
         std::to_string(first);
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// A whole number given as a JSON integer or as decimal text ("-12", "9600").
// Reals, booleans and any other text are not whole numbers. Values too large
// for the settings are clamped, which keeps them out of every range.
std::optional<long long> whole_number(const Json::Value& value) {
  constexpr long long kClamp = 1LL << 40;
  switch (value.type()) {
    case Json::intValue: {
      const Json::LargestInt n = value.asLargestInt();
      return n > kClamp ? kClamp : (n < -kClamp ? -kClamp : n);
    }
    case Json::uintValue: {
      const Json::LargestUInt n = value.asLargestUInt();
      return n > static_cast<Json::LargestUInt>(kClamp) ? kClamp : static_cast<long long>(n);
    }
    case Json::stringValue: {
      const std::string text = value.asString();
      std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
      if (i == text.size()) return std::nullopt;
      long long n = 0;
      for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        if (n < kClamp) n = n * 10 + (text[i] - '0');
      }
      return text[0] == '-' ? -n : n;
    }
    default:
      return std::nullopt;
  }
}

// The transport settings after validation; starts from the current ones.
struct TransportSettings {
  int slave_address;
  int response_timeout_ms;
  int baud_rate;
  EnumParity parity;
  int stop_bits;
};

// Validates one key of modbusSetting into `out`. On an invalid value returns the
// diagnostic line naming the key and the value.
std::optional<std::string> read_key(const Json::Value& section, const char* key,
                                    TransportSettings& out) {
  const Json::Value& value = section[key];
  if (value.isNull()) return std::nullopt;
  const std::string prefix = std::string("modbusSetting: \"") + key + "\" must be ";
  const std::string got = ", got " + json_text(value);
  const std::string name = key;

  if (name == "parity") {
    const std::string word = value.isString() ? value.asString() : std::string();
    if (value.isString() && word == "none") {
      out.parity = ParityNone;
    } else if (value.isString() && word == "even") {
      out.parity = ParityEven;
    } else if (value.isString() && word == "odd") {
      out.parity = ParityOdd;
    } else {
      return prefix + "\"none\", \"even\" or \"odd\"" + got;
    }
    return std::nullopt;
  }

  const std::optional<long long> number = whole_number(value);
  if (!number) return prefix + "a whole decimal number" + got;
  const long long n = *number;
  if (name == "slave_address") {
    if (n < kMinSlaveAddress || n > kMaxSlaveAddress) return prefix + "1 to 247" + got;
    out.slave_address = static_cast<int>(n);
  } else if (name == "response_timeout_ms") {
    if (n < kMinResponseTimeoutMs || n > kMaxResponseTimeoutMs) return prefix + "10 to 60000" + got;
    out.response_timeout_ms = static_cast<int>(n);
  } else if (name == "baud_rate") {
    bool standard = false;
    for (int rate : kStandardBaudRates) standard = standard || n == rate;
    if (!standard)
      return prefix + "one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200" + got;
    out.baud_rate = static_cast<int>(n);
  } else if (name == "stop_bits") {
    if (n != 1 && n != 2) return prefix + "1 or 2" + got;
    out.stop_bits = static_cast<int>(n);
  }
  return std::nullopt;
}

}  // namespace

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& settings) {
  if (!settings.isObject()) return true;
  const Json::Value& section = settings["modbusSetting"];
  if (section.isNull()) return true;
  if (!section.isObject()) {
    std::cout << "modbusSetting: must be an object, got " << json_text(section) << std::endl;
    return false;
  }

  // Everything is checked before anything is applied, so a bad value leaves
  // the transport exactly as it was.
  TransportSettings next{slave_address_, static_cast<int>(response_timeout_.count()), baud_rate,
                         parity, stop_bits};
  for (const char* key :
       {"slave_address", "response_timeout_ms", "baud_rate", "parity", "stop_bits"}) {
    if (const std::optional<std::string> problem = read_key(section, key, next)) {
      std::cout << *problem << std::endl;
      return false;
    }
  }

  slave_address_ = next.slave_address;
  response_timeout_ = std::chrono::milliseconds(next.response_timeout_ms);
  baud_rate = next.baud_rate;
  parity = next.parity;
  stop_bits = next.stop_bits;
  return true;
}

bool SPModbus::modbus_read_registers(int first, int count) {
  if (count < 1 || count > kMaxReadCount || first < 0 || first + count > kRegisterSpace)
    return false;

  const auto frame =
      modbus_rtu::build_read_request(static_cast<uint8_t>(slave_address_),
                                     static_cast<uint16_t>(first), static_cast<uint16_t>(count));
  // Whatever is still on the line belongs to an earlier transaction; drop it
  // before the request goes out so that it cannot be taken for the answer.
  rx_.clear();
  if (SerialLink* line = link()) line->discard_input();
  request_first_ = first;
  request_count_ = count;
  state_ = State::awaiting;
  deadline_ = Clock::now() + response_timeout_;
  // A request the line refused stays outstanding: its time-out reports it.
  return SendData(frame.data(), frame.size()) == static_cast<int>(frame.size());
}

int SPModbus::process(unsigned char* bytes, unsigned long length) {
  if (bytes == nullptr || length == 0) return 0;
  switch (state_) {
    case State::discarding:
      return 0;
    case State::idle:
      fail("unsolicited", "no request outstanding; first byte " + hex(bytes[0], 2));
      return 0;
    case State::awaiting:
      break;
  }

  rx_.insert(rx_.end(), bytes, bytes + length);
  const auto count = static_cast<uint16_t>(request_count_);
  const modbus_rtu::Inspection seen = modbus_rtu::inspect_read_response(
      rx_.data(), rx_.size(), static_cast<uint8_t>(slave_address_), count);

  using Verdict = modbus_rtu::Inspection::Verdict;
  if (seen.verdict == Verdict::incomplete) return 0;
  if (seen.verdict == Verdict::error) {
    std::string detail;
    switch (seen.fault) {
      case modbus_rtu::Fault::wrong_slave:
        detail = "reply from slave " + std::to_string(rx_[0]);
        break;
      case modbus_rtu::Fault::bad_function:
        detail = "function code " + hex(rx_[1], 2);
        break;
      case modbus_rtu::Fault::bad_length:
        detail = "expected " + std::to_string(2 * count) + " bytes of registers, got " +
                 std::to_string(rx_[2]);
        break;
      case modbus_rtu::Fault::crc: {
        const std::size_t n = seen.frame_length;
        const unsigned int received = rx_[n - 2] | static_cast<unsigned int>(rx_[n - 1]) << 8;
        detail = "CRC " + hex(received, 4) + " received, " +
                 hex(modbus_rtu::crc16(rx_.data(), n - 2), 4) + " computed";
        break;
      }
      case modbus_rtu::Fault::exception:
        detail = "exception code " + std::to_string(seen.exception_code);
        break;
      case modbus_rtu::Fault::none:
        break;
    }
    fail(modbus_rtu::fault_name(seen.fault), detail);
    return 0;
  }

  modbus_rtu::decode_registers(rx_.data(), count, register_table.data());
  const bool trailing = rx_.size() > seen.frame_length;
  const std::string trailing_detail =
      trailing ? "after the response to " + describe_read(request_first_, request_count_) +
                     "; first byte " + hex(rx_[seen.frame_length], 2)
               : std::string();
  rx_.clear();
  // Idle before the hand-over: process_payload may send the next request.
  state_ = State::idle;
  process_payload(tab_holding_registers, count);

  // Bytes that came with the response have no request behind them. They end
  // nothing that process_payload may have started meanwhile.
  if (trailing) {
    if (state_ == State::idle)
      fail("unsolicited", trailing_detail);
    else if (state_ == State::awaiting)
      report_link_error("unsolicited", trailing_detail);
  }
  return 1;
}

int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

bool SPModbus::check_response_timeout(Clock::time_point now) {
  if (state_ != State::awaiting || now < deadline_) return false;
  const std::string within = " within " + std::to_string(response_timeout_.count()) + " ms";
  const std::string read = describe_read(request_first_, request_count_);
  if (rx_.empty()) {
    fail("timeout", "no response to " + read + within);
  } else {
    const std::size_t expected =
        modbus_rtu::read_response_length(static_cast<uint16_t>(request_count_));
    fail("timeout", "incomplete response to " + read + within + ": " + std::to_string(rx_.size()) +
                        " of " + std::to_string(expected) + " bytes");
  }
  return true;
}

bool SPModbus::response_deadline(Clock::time_point& deadline) const {
  if (state_ != State::awaiting) return false;
  deadline = deadline_;
  return true;
}

void SPModbus::fail(const std::string& kind, const std::string& detail) {
  // Discarding first: whatever the receivers do, the rest of the bad frame is
  // dropped and a request they send is taken as the next transaction.
  state_ = State::discarding;
  rx_.clear();
  report_link_error(kind, detail);
  on_error();
}

void SPModbus::report_link_error(const std::string& kind, const std::string& detail) {
  if (auto receiver = controller()) receiver->on_link_error(*this, kind, detail);
}
