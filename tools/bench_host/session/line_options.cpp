/*
 * Works out the serial line a run would use. with_line_options lays the command-line values over
 * the JSON settings, then line_in_force runs the master's own InitSetting on the result and copies
 * out what it took, turning a refusal into an InputError. describe_line prints that result for
 * people. rs485_for_port handles the RS-485 words separately, because whether they are allowed
 * depends on the port.
 */
#include "session/line_options.h"

#include <iostream>
#include <sstream>

#include "host/spmodbus.h"
#include "serial_link.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

// The master itself reads the settings, so that a tool accepts exactly what
// a run accepts.
class SettingsReader final : public SPModbus {
 public:
  int process_payload(tab_type, unsigned long) override { return 1; }
};

// The master writes its complaint as a diagnostic line on standard output;
// here it becomes the message of the error.
class CapturedOutput {
 public:
  // text_ is declared before saved_, so its buffer exists by the time this initializer installs it
  // in std::cout. Swapping the two members would use a stream that is not yet constructed.
  CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedOutput() { std::cout.rdbuf(saved_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string text() const {
    std::string line = text_.str();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace

Json::Value with_line_options(Json::Value settings, const LineOptions& options) {
  // Without options the settings come back untouched, so no empty "modbusSetting" is added to
  // them.
  if (!options.any()) return settings;
  // Settings that are not an object are replaced by an empty one, since indexing them by key would
  // throw.
  if (!settings.isObject()) settings = Json::Value(Json::objectValue);
  // Indexing adds the key as null when it is absent; the first assignment below then turns that
  // null into an object.
  Json::Value& section = settings["modbusSetting"];
  if (!section.isNull() && !section.isObject()) return settings;
  if (options.slave) section["slave_address"] = *options.slave;
  if (options.baud) section["baud_rate"] = *options.baud;
  if (options.parity) section["parity"] = *options.parity;
  if (options.stop_bits) section["stop_bits"] = *options.stop_bits;
  if (options.timeout_ms) section["response_timeout_ms"] = *options.timeout_ms;
  return settings;
}

LineInForce line_in_force(const Json::Value& settings, const std::string& source) {
  SettingsReader reader;
  bool accepted = false;
  std::string complaint;
  {
    // The block limits how long std::cout is diverted. The complaint has to be copied inside it,
    // as the captured text goes with the object.
    CapturedOutput captured;
    accepted = reader.InitSetting(settings);
    complaint = captured.text();
  }
  if (!accepted) throw InputError(source + ": " + complaint);
  LineInForce line;
  line.slave = reader.slave_address();
  line.baud_rate = reader.baud_rate;
  line.parity = reader.parity;
  line.stop_bits = reader.stop_bits;
  line.response_timeout = reader.response_timeout();
  line.frame_silence = reader.frame_silence();
  return line;
}

std::optional<Rs485Request> rs485_for_port(const std::optional<std::string>& words,
                                           const std::string& source, const std::string& port) {
  if (!words) return std::nullopt;
  std::string error;
  // The words are checked before the port, so a spelling mistake is reported as such even for a
  // gateway.
  const std::optional<Rs485Request> request = parse_rs485(*words, error);
  if (!request) throw InputError(source + ": " + error);
  if (is_gateway_address(port))
    throw InputError(source + ": " + port +
                     " is a gateway: its serial side switches the RS-485 direction itself, "
                     "set on the gateway; nothing sent");
  return request;
}

std::string describe_line(const LineInForce& line) {
  // Parity other than even or odd prints as N, and the 8 data bits are fixed text. Slave 1 at 9600
  // with even parity and one stop bit gives "slave 1, 9600 baud 8E1", followed by the time-out.
  const char parity = line.parity == ParityEven ? 'E' : line.parity == ParityOdd ? 'O' : 'N';
  return "slave " + std::to_string(line.slave) + ", " + std::to_string(line.baud_rate) + " baud 8" +
         parity + std::to_string(line.stop_bits) + ", time-out " +
         std::to_string(line.response_timeout.count()) + " ms";
}

}  // namespace bench_host
