// pmx-host read: registers of any slave, decoded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "registers/register_transaction.h"
#include "registers/register_values.h"
#include "run/bench_controller.h"
#include "run/stop_signal.h"
#include "shared/bench_error.h"
#include "shared/value_lists.h"

namespace bench_host {
namespace {

// Limits for --every in seconds, both inclusive.
constexpr double kShortestPollSeconds = 0.01;
constexpr double kLongestPollSeconds = 86400;

// %g drops trailing zeros, so the limits read as 0.01 and 86400 in messages, where std::to_string
// would give 0.010000 and 86400.000000.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A fault's kind in the closing count: "timeout", "exception 2", "crc"...
std::string fault_kind(const RegisterReply& reply) {
  // Called for failed replies, so ok is listed only to complete the switch; it shares the return
  // below with timeout.
  switch (reply.outcome) {
    case RegisterReply::Outcome::exception:
      return "exception " + std::to_string(reply.exception_code);
    case RegisterReply::Outcome::fault:
      return modbus_rtu::reply_fault_name(reply.fault);
    case RegisterReply::Outcome::line_failed:
      return "line failed";
    case RegisterReply::Outcome::timeout:
    case RegisterReply::Outcome::ok:
      break;
  }
  return "timeout";
}

// --every and --times: refused before anything is opened.
void check_polling(const ReadOptions& options) {
  if (options.times && !options.every)
    throw InputError("--times " + std::to_string(*options.times) +
                     ": give --every SECONDS as well");
  // The range test is written as a negated "inside" so that NaN, which fails both comparisons, is
  // refused too.
  if (options.every &&
      !(*options.every >= kShortestPollSeconds && *options.every <= kLongestPollSeconds))
    throw InputError("--every " + number_text(*options.every) + ": polls are " +
                     number_text(kShortestPollSeconds) + " to " + number_text(kLongestPollSeconds) +
                     " seconds apart");
  if (options.times && *options.times < 1)
    throw InputError("--times " + std::to_string(*options.times) + ": at least one poll");
}

// Waits until `until`, or less when a stop is asked for. False when it was.
bool wait_for_poll(std::chrono::steady_clock::time_point until) {
  // The stop is tested before the clock, so a stop wins even when the next poll is already due.
  while (!stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Sleeps in slices of at most 50 ms so that a stop is noticed soon: a wait of 120 ms takes
    // about 50, 50 and 20.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

}  // namespace

// Checks the options and builds one request, then either makes a single exchange or keeps a line
// open for several slaves or repeated polls. The type and word order names must be ones the
// lookups know.
int read_command(ReadOptions options) {
  check_polling(options);
  const ValueType type = *value_type_named(options.type);
  const WordOrder order = *word_order_named(options.word_order);
  const int width = register_width(type);
  // A count of 0 stands for one value of the chosen type.
  const int count = options.count == 0 ? width : options.count;
  // Only whole values can be decoded: at a width of 2, a count of 6 gives three values and 5 is
  // refused.
  if (count % width != 0)
    throw InputError("--count " + std::to_string(count) + ": " + value_type_name(type) +
                     " values take " + std::to_string(width) + " registers each");
  // Added back whenever an address is shown, so output keeps the user's numbering: protocol
  // address 99 prints as 100 when one-based.
  const int shown_offset = options.target.one_based ? 1 : 0;
  modbus_rtu::RegisterRequest request;
  request.function =
      options.input ? modbus_rtu::kReadInputRegisters : modbus_rtu::kReadHoldingRegisters;
  request.count = static_cast<uint16_t>(count);
  request.first = protocol_address(options.first, request.count, options.target.one_based);
  // Prints one line per value, stepping by its width, so two-register values from 100 are labelled
  // 100, 102, 104. The reply must hold at least count registers.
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
  const std::optional<Rs485Request> rs485 =
      rs485_for_port(options.target.rs485, "--rs485", options.target.port);
  // Ctrl-C then ends the transaction in hand and closes the port, which puts
  // its RS-485 mode back, rather than killing the program with the mode set.
  if (rs485 || options.every) install_stop_handlers();
  // The slave from the line settings is used unless --slave gives a list, which replaces it.
  std::vector<int> slaves{line.slave};
  if (!options.slaves.empty()) {
    try {
      slaves = number_list(options.slaves, 1, 247);
    } catch (const std::invalid_argument& e) {
      // Joins the words as they were typed, so the message quotes the whole list and not just the
      // bad part.
      std::string given;
      for (const std::string& word : options.slaves) given += (given.empty() ? "" : " ") + word;
      throw InputError("--slave " + given + ": " + e.what() +
                       "; slave addresses are 1 to 247, as a list such as 1-3,7");
    }
  }
  // One slave is read as before; several in turn, each line naming its slave;
  // a poll reads them all every --every seconds, each line stamped.
  bool all_answered = true;
  if (slaves.size() == 1 && !options.every) {
    request.slave = static_cast<uint8_t>(slaves.front());
    LineInForce at = line;
    at.slave = slaves.front();
    const std::optional<RegisterReply> reply =
        exchange_once(options.target.port, at, rs485, request, options.target.trace, shown_offset);
    if (!reply) return kExitRuntimeFailure;
    print_values(*reply, "");
  } else {
    // One link serves all slaves and polls. The link and trace are declared before on_line, which
    // uses both and so is destroyed first.
    const std::unique_ptr<SerialLink> link = open_register_line(options.target.port, line, rs485);
    std::unique_ptr<LineTrace> trace;
    if (options.target.trace) trace = std::make_unique<LineTrace>(*options.target.trace);
    if (trace) trace->start(*link);
    RegisterLine on_line(*link, line, trace.get());
    // Without --every the period is zero and goes unused, since the loop ends after one pass.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.every.value_or(0)));
    const auto first_poll = std::chrono::steady_clock::now();
    long polls = 0;
    long replies = 0;
    std::map<std::string, long> faults;
    bool line_failed = false;
    while (!line_failed) {
      ++polls;
      // Taken once per poll, so all slaves read in the same pass carry the same time.
      const std::string stamp = options.every ? local_time_now_ms() + "  " : "";
      for (int slave : slaves) {
        request.slave = static_cast<uint8_t>(slave);
        LineInForce at = line;
        at.slave = slave;
        const RegisterReply reply = on_line.transact(at, request);
        if (reply.outcome == RegisterReply::Outcome::ok) {
          ++replies;
          print_values(reply, stamp + (slaves.size() > 1 ? "slave " + std::to_string(slave) + "  "
                                                         : std::string()));
          continue;
        }
        // A slave that fails does not end the pass; the next is still asked, but the exit code
        // will report failure.
        all_answered = false;
        ++faults[fault_kind(reply)];
        std::fprintf(stderr, "pmx-host: %s%s\n", stamp.c_str(),
                     describe_failure(reply, request, at, link->failure(), shown_offset).c_str());
        // A failed line affects every slave, so this leaves both loops, while the closing steps
        // below still run.
        if (reply.outcome == RegisterReply::Outcome::line_failed) {
          line_failed = true;
          break;
        }
      }
      // Lets a reader on a pipe see each poll's values before the wait.
      std::fflush(stdout);
      if (!options.every || (options.times && polls >= *options.times)) break;
      // Due times count from the first poll, so delays don't add up: with a 2 s period the third
      // poll is due at 4 s. A poll that overruns is followed by the next at once.
      if (!wait_for_poll(first_poll + polls * period)) break;
    }
    link->set_wire_tap(nullptr);
    link->close();
    if (trace) trace->finish();
    if (options.every) {
      long fault_count = 0;
      std::string kinds;
      // The map keeps kinds sorted by name, giving for example "3 faults (crc 1, timeout 2)"; with
      // no faults the brackets are left out.
      for (const auto& [kind, times] : faults) {
        fault_count += times;
        kinds += (kinds.empty() ? " (" : ", ") + kind + " " + std::to_string(times);
      }
      if (!kinds.empty()) kinds += ")";
      std::fprintf(stderr, "pmx-host: %ld poll%s, %ld repl%s, %ld fault%s%s\n", polls,
                   polls == 1 ? "" : "s", replies, replies == 1 ? "y" : "ies", fault_count,
                   fault_count == 1 ? "" : "s", kinds.c_str());
    }
  }
  // Buffered output may fail only when it is written out, so the last flush is checked before
  // success can be returned.
  if (std::fflush(stdout) != 0) throw RuntimeFailure("cannot write to standard output");
  return all_answered ? kExitOk : kExitRuntimeFailure;
}

}  // namespace bench_host
