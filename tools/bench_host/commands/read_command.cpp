// pmx-host read: registers of any slave, decoded.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "registers/register_transaction.h"
#include "registers/register_values.h"
#include "shared/bench_error.h"
#include "shared/value_lists.h"

namespace bench_host {

int read_command(ReadOptions options) {
  const ValueType type = *value_type_named(options.type);
  const WordOrder order = *word_order_named(options.word_order);
  const int width = register_width(type);
  const int count = options.count == 0 ? width : options.count;
  if (count % width != 0)
    throw InputError("--count " + std::to_string(count) + ": " + value_type_name(type) +
                     " values take " + std::to_string(width) + " registers each");
  const int shown_offset = options.target.one_based ? 1 : 0;
  modbus_rtu::RegisterRequest request;
  request.function =
      options.input ? modbus_rtu::kReadInputRegisters : modbus_rtu::kReadHoldingRegisters;
  request.count = static_cast<uint16_t>(count);
  request.first = protocol_address(options.first, request.count, options.target.one_based);
  const auto print_values = [&](const RegisterReply& reply, const std::string& prefix) {
    for (int i = 0; i < count; i += width) {
      const uint16_t* words = reply.registers.data() + i;
      std::string text = prefix + std::to_string(request.first + i + shown_offset) + "  " +
                         value_type_name(type) + "  " + value_text(type, words, order);
      if (options.hex) text += "  " + hex_text(words, width);
      std::printf("%s\n", text.c_str());
    }
  };

  const LineInForce line = resolve_line(options.target.settings_path, options.target.line);
  std::vector<int> slaves{line.slave};
  if (!options.slaves.empty()) {
    try {
      slaves = number_list(options.slaves, 1, 247);
    } catch (const std::invalid_argument& e) {
      std::string given;
      for (const std::string& word : options.slaves) given += (given.empty() ? "" : " ") + word;
      throw InputError("--slave " + given + ": " + e.what() +
                       "; slave addresses are 1 to 247, as a list such as 1-3,7");
    }
  }
  // One slave is read as before; several in turn, each line naming its slave.

  bool all_answered = true;
  if (slaves.size() == 1) {
    request.slave = static_cast<uint8_t>(slaves.front());
    LineInForce at = line;
    at.slave = slaves.front();
    const std::optional<RegisterReply> reply =
        exchange_once(options.target.port, at, request, options.target.trace, shown_offset);
    if (!reply) return kExitRuntimeFailure;
    print_values(*reply, "");
  } else {
    const std::unique_ptr<SerialLink> link = open_register_line(options.target.port, line);
    std::unique_ptr<LineTrace> trace;
    if (options.target.trace) trace = std::make_unique<LineTrace>(*options.target.trace);
    if (trace) trace->start(*link);
    RegisterLine on_line(*link, line, trace.get());
    for (int slave : slaves) {
      request.slave = static_cast<uint8_t>(slave);
      LineInForce at = line;
      at.slave = slave;
      const RegisterReply reply = on_line.transact(at, request);
      if (reply.outcome == RegisterReply::Outcome::ok) {
        print_values(reply, "slave " + std::to_string(slave) + "  ");
        continue;
      }
      all_answered = false;
      std::fprintf(stderr, "pmx-host: %s\n",
                   describe_failure(reply, request, at, link->failure(), shown_offset).c_str());
      if (reply.outcome == RegisterReply::Outcome::line_failed) break;
    }
    link->set_wire_tap(nullptr);
    link->close();
    if (trace) trace->finish();
  }
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  return all_answered ? kExitOk : kExitRuntimeFailure;
}

}  // namespace bench_host
