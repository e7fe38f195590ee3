// pmx-host read: registers of any slave, decoded.
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "registers/register_transaction.h"
#include "registers/register_values.h"
#include "shared/bench_error.h"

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
  const LineInForce line = resolve_line(options.target.settings_path, options.target.line);
  request.slave = static_cast<uint8_t>(line.slave);

  const std::optional<RegisterReply> reply =
      exchange_once(options.target.port, line, request, options.target.trace, shown_offset);
  if (!reply) return kExitRuntimeFailure;

  for (int i = 0; i < count; i += width) {
    const uint16_t* words = reply->registers.data() + i;
    std::string text = std::to_string(request.first + i + shown_offset) + "  " +
                       value_type_name(type) + "  " + value_text(type, words, order);
    if (options.hex) text += "  " + hex_text(words, width);
    std::printf("%s\n", text.c_str());
  }
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  return kExitOk;
}

}  // namespace bench_host
