// pmx-host write: registers of any slave, with a confirmation first.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "commands/commands.h"
#include "registers/register_transaction.h"
#include "registers/register_values.h"
#include "run/stop_signal.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

// Asks on the terminal; true for "y" or "yes".
bool confirmed(const std::string& question) {
  // The prompt goes to standard error so that standard output carries only the result line.
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  // End of input counts as a no.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

// The type and word order names are dereferenced without a test, so the caller must have accepted
// them already. Values, address and port settings are worked out before the question, and
// exchange_once is the step that sends, so bad input or a declined question leaves the slave as it
// was.
int write_command(WriteOptions options) {
  const ValueType type = *value_type_named(options.type);
  const WordOrder order = *word_order_named(options.word_order);
  const int shown_offset = options.target.one_based ? 1 : 0;

  modbus_rtu::RegisterRequest request;
  for (const std::string& value : options.values) {
    try {
      // One value may fill several registers; the words are appended in the order given, so the
      // values lie one after the other from the first register on.
      for (uint16_t word : encode_value(type, value, order)) request.values.push_back(word);
    } catch (const std::invalid_argument& e) {
      throw InputError("--value " + value + ": " + e.what() + " for " + value_type_name(type));
    }
  }
  // The limit counts registers, not values, and is tested before the function code and the address
  // are derived from the same count.
  if (request.values.size() > modbus_rtu::kMaxWriteRegisters)
    throw InputError("--value: " + std::to_string(request.values.size()) +
                     " registers; one write takes at most 123");
  // A single register uses the multiple form only when the option asks for it; two or more always
  // do.
  request.function = request.values.size() == 1 && !options.multiple
                         ? modbus_rtu::kWriteSingleRegister
                         : modbus_rtu::kWriteMultipleRegisters;
  request.first = protocol_address(options.first, request.values.size(), options.target.one_based);
  const LineInForce line = resolve_line(options.target.settings_path, options.target.line);
  request.slave = static_cast<uint8_t>(line.slave);
  const std::optional<Rs485Request> rs485 =
      rs485_for_port(options.target.rs485, "--rs485", options.target.port);

  std::string values_text;
  for (const std::string& value : options.values)
    values_text += (values_text.empty() ? "" : " ") + value;
  // The request holds the protocol address; the offset turns it back into the user's numbering, so
  // with one-based addresses 99 is shown as 100.
  const std::string what = values_text + " (" + value_type_name(type) + ") to " +
                           (request.values.size() == 1 ? "register " : "registers from ") +
                           std::to_string(request.first + shown_offset) + " on slave " +
                           std::to_string(line.slave) + " at " + options.target.port;
  if (!options.yes) {
    if (::isatty(STDIN_FILENO) == 0)
      throw InputError("write: not confirmed: give --yes to write " + what +
                       " without a terminal; nothing sent");
    if (!confirmed("Write " + what + "?")) {
      std::fprintf(stderr, "pmx-host: write declined; nothing sent\n");
      return kExitRuntimeFailure;
    }
  }

  // Ctrl-C then ends the write in hand and closes the port, which puts its
  // RS-485 mode back, rather than killing the program with the mode set.
  if (rs485) install_stop_handlers();
  const std::optional<RegisterReply> reply =
      exchange_once(options.target.port, line, rs485, request, options.target.trace, shown_offset);
  if (!reply) return kExitRuntimeFailure;
  std::printf("wrote %s (function %d)\n", what.c_str(), request.function);
  // Checked so that a result line lost to a full disk or a closed pipe does not end in a success
  // code.
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  return kExitOk;
}

}  // namespace bench_host
