// The Modbus RTU master's face to the plug-in: its settings, and the calls a
// device makes, handed to its engine (master_engine.cpp).
#include "host/spmodbus.h"

#include <iostream>
#include <optional>

#include <json/writer.h>

#include "line_speeds.h"
#include "master_engine.h"
#include "modbus_rtu.h"

namespace {

// Checks the "modbusSetting" section of the plug-in's settings and forwards the device's calls to
// the engine that SPModbus owns. InitSetting copies the values in force into a TransportSettings,
// read_key overwrites that copy one key at a time, and the copy is put into force only once every
// check has passed. The slave address, response time-out and quiet period live in the engine,
// while baud rate, parity and stop bits are kept as members of SPModbus. A refused setting prints
// one line on standard output and makes InitSetting return false.
constexpr int kMinSlaveAddress = 1;
constexpr int kMaxSlaveAddress = 247;
constexpr int kMinResponseTimeoutMs = 10;
constexpr int kMaxResponseTimeoutMs = 60000;
constexpr int kMaxQuietPeriodMs = 600000;
// One past the last register address, 65535, so a read may end exactly at this bound.
constexpr int kRegisterSpace = 65536;

// The empty indentation keeps the value on one line, so a diagnostic stays a single line. Strings
// keep their quotes, which tells "12" from 12 in the message.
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
  // 2^40 is far above every upper limit in this file and fits a long long, so a clamped value
  // still fails the range checks.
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
      // Only a leading minus is skipped. Empty text and a lone "-" both leave i at the end and are
      // refused.
      std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
      if (i == text.size()) return std::nullopt;
      long long n = 0;
      for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Digits stop being added once n reaches kClamp, so n stays below 10 * 2^40 and cannot
        // overflow however long the text is. The loop still runs on, so a stray character after
        // many digits is found.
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
  // InitSetting fills this struct by position, so the order of the fields must match its
  // initializer.
  int slave_address;
  int response_timeout_ms;
  int quiet_period_ms;  // 0: the response time-out
  int baud_rate;
  EnumParity parity;
  int stop_bits;
};

// Validates one key of modbusSetting into `out`. On an invalid value returns the
// diagnostic line naming the key and the value.
std::optional<std::string> read_key(const Json::Value& section, const char* key,
                                    TransportSettings& out) {
  // A missing key and an explicit null both read as null here and leave the current value in
  // `out`.
  const Json::Value& value = section[key];
  if (value.isNull()) return std::nullopt;
  const std::string prefix = std::string("modbusSetting: \"") + key + "\" must be ";
  const std::string got = ", got " + json_text(value);
  const std::string name = key;

  if (name == "parity") {
    // asString is called only on a string, because jsoncpp throws when asked to turn an array or
    // object into text.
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
    // The range is checked on the long long first, so narrowing to int loses nothing.
    out.slave_address = static_cast<int>(n);
  } else if (name == "response_timeout_ms") {
    if (n < kMinResponseTimeoutMs || n > kMaxResponseTimeoutMs) return prefix + "10 to 60000" + got;
    out.response_timeout_ms = static_cast<int>(n);
  } else if (name == "quiet_period_ms") {
    // The lower limit is shared with the response time-out. It also refuses 0, so settings cannot
    // bring back the "same as the response time-out" state once a period has been set.
    if (n < kMinResponseTimeoutMs || n > kMaxQuietPeriodMs) return prefix + "10 to 600000" + got;
    out.quiet_period_ms = static_cast<int>(n);
  } else if (name == "baud_rate") {
    if (!modbus_rtu::is_standard_baud_rate(n))
      return prefix + "one of " + modbus_rtu::standard_baud_rates_text(", ") + got;
    out.baud_rate = static_cast<int>(n);
  } else if (name == "stop_bits") {
    if (n != 1 && n != 2) return prefix + "1 or 2" + got;
    out.stop_bits = static_cast<int>(n);
  }
  return std::nullopt;
}

}  // namespace

// The engine holds a reference back to this object, which deletes it in its destructor.
SPModbus::SPModbus() : engine_(new Engine(*this)) {}
SPModbus::~SPModbus() {
  delete engine_;
}

// Absent settings or an absent section count as success and change nothing. A section may name
// just some keys; the others keep their values.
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
  TransportSettings next{engine_->slave_address(),
                         static_cast<int>(engine_->response_timeout().count()),
                         engine_->quiet_period_ms(),
                         baud_rate,
                         parity,
                         stop_bits};
  // The first bad key ends the loop, so one call reports one problem. Keys outside this list are
  // ignored.
  for (const char* key : {"slave_address", "response_timeout_ms", "quiet_period_ms", "baud_rate",
                          "parity", "stop_bits"}) {
    if (const std::optional<std::string> problem = read_key(section, key, next)) {
      std::cout << *problem << std::endl;
      return false;
    }
  }
  // A reply may come up to a response time-out late; a shorter quiet period
  // would let it meet the next request.
  if (next.quiet_period_ms != 0 && next.quiet_period_ms < next.response_timeout_ms) {
    // Either value may be the one already in force: with a quiet period of 1000 set earlier, a
    // section that only raises the response time-out to 2000 is refused.
    std::cout << "modbusSetting: \"quiet_period_ms\" must be at least \"response_timeout_ms\" ("
              << next.response_timeout_ms << "), got " << next.quiet_period_ms << std::endl;
    return false;
  }

  engine_->configure(next.slave_address, std::chrono::milliseconds(next.response_timeout_ms),
                     next.quiet_period_ms);
  baud_rate = next.baud_rate;
  parity = next.parity;
  stop_bits = next.stop_bits;
  return true;
}

bool SPModbus::modbus_read_registers(int first, int count) {
  // With first 65535, a count of 1 gives 65536 and passes, while a count of 2 gives 65537 and is
  // refused before the engine is asked.
  if (count < 1 || count > kMaxReadCount || first < 0 || first + count > kRegisterSpace)
    return false;
  modbus_rtu::RegisterRequest read;
  read.function = modbus_rtu::kReadHoldingRegisters;
  read.first = static_cast<uint16_t>(first);
  read.count = static_cast<uint16_t>(count);
  return engine_->request(read);
}

// For callers without an arrival time: the bytes are stamped with the engine's current line time,
// then take the same path as process_arrival.
int SPModbus::process(unsigned char* bytes, unsigned long length) {
  return engine_->process_arrival(bytes, length, engine_->line_now());
}

int SPModbus::process_arrival(const unsigned char* bytes, unsigned long length,
                              Clock::time_point arrived) {
  return engine_->process_arrival(bytes, length, arrived);
}

// Only reports; a pending transaction in the engine is left as it is.
int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

bool SPModbus::check_response_timeout(Clock::time_point now) {
  return engine_->check_response_timeout(now);
}

bool SPModbus::response_deadline(Clock::time_point& deadline) const {
  return engine_->response_deadline(deadline);
}

bool SPModbus::transaction_pending() const {
  return engine_->transaction_pending();
}

void SPModbus::line_not_silent(std::chrono::milliseconds waited) {
  engine_->line_not_silent(waited);
}

bool SPModbus::line_settling() const {
  return engine_->line_settling();
}

int SPModbus::slave_address() const {
  return engine_->slave_address();
}

std::chrono::milliseconds SPModbus::response_timeout() const {
  return engine_->response_timeout();
}

// InitSetting starts from the engine's quiet_period_ms instead, so that a 0 there is carried over
// as 0.
std::chrono::milliseconds SPModbus::quiet_period() const {
  return engine_->quiet_period();
}

std::chrono::microseconds SPModbus::frame_silence() const {
  return engine_->frame_silence();
}
