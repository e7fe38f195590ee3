// modbus_rtu::inspect_read_response on arbitrary bytes, held against the slow
// reference judgement: same verdict, fault, frame length and exception code;
// no prefix shorter than the deciding one decides anything, and every longer
// one decides the same; a complete reply decodes to the registers it carries.
//
// Input: slave (1 byte), register count (2 bytes, high first), then the reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modbus_rtu.h"
#include "reference_rtu.h"

namespace {

using Verdict = modbus_rtu::Inspection::Verdict;

std::string describe(const modbus_rtu::Inspection& seen) {
  const char* verdict = seen.verdict == Verdict::incomplete ? "incomplete"
                        : seen.verdict == Verdict::complete ? "complete"
                                                            : "error";
  return std::string(verdict) + "/" + modbus_rtu::fault_name(seen.fault) + "/" +
         std::to_string(seen.frame_length);
}

std::string describe(const reference::Verdict& v) {
  const char* kind = v.kind == reference::Verdict::Kind::incomplete ? "incomplete"
                     : v.kind == reference::Verdict::Kind::complete ? "complete"
                                                                    : "error";
  return std::string(kind) + "/" + (v.fault.empty() ? "none" : v.fault) + "/" +
         std::to_string(v.length);
}

void require_same(const modbus_rtu::Inspection& seen, const reference::Verdict& expected,
                  std::size_t prefix) {
  const std::string what = "prefix of " + std::to_string(prefix) + " bytes: inspected " +
                           describe(seen) + ", reference " + describe(expected);
  switch (expected.kind) {
    case reference::Verdict::Kind::incomplete:
      fuzz::require(seen.verdict == Verdict::incomplete, what);
      break;
    case reference::Verdict::Kind::complete:
      fuzz::require(seen.verdict == Verdict::complete && seen.fault == modbus_rtu::Fault::none &&
                        seen.frame_length == expected.length,
                    what);
      break;
    case reference::Verdict::Kind::fault:
      fuzz::require(seen.verdict == Verdict::error &&
                        expected.fault == modbus_rtu::fault_name(seen.fault) &&
                        seen.frame_length == expected.length,
                    what);
      if (seen.fault == modbus_rtu::Fault::exception)
        fuzz::require(seen.exception_code == expected.exception_code, what + ": exception code");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  const uint8_t slave = script.byte();
  const uint16_t count = script.word();
  const std::vector<uint8_t> reply = script.rest();

  const modbus_rtu::Inspection seen =
      modbus_rtu::inspect_read_response(reply.data(), reply.size(), slave, count);
  const reference::Verdict expected = reference::inspect(reply.data(), reply.size(), slave, count);
  require_same(seen, expected, reply.size());

  // The verdict must not depend on where the bytes were cut: a prefix shorter
  // than the deciding one is incomplete, a longer one is decided the same way.
  // Long inputs check the prefixes around the decision only.
  const reference::Verdict undecided;
  for (std::size_t prefix = 0; prefix < reply.size(); ++prefix) {
    const bool near_decision = prefix + 1 >= expected.length && prefix <= expected.length + 1;
    if (reply.size() > 300 && !near_decision && prefix > 8) continue;
    const bool decided =
        expected.kind != reference::Verdict::Kind::incomplete && prefix >= expected.length;
    require_same(modbus_rtu::inspect_read_response(reply.data(), prefix, slave, count),
                 decided ? expected : undecided, prefix);
  }

  if (seen.verdict == Verdict::complete) {
    std::vector<uint16_t> decoded(count);
    modbus_rtu::decode_registers(reply.data(), count, decoded.data());
    fuzz::require(decoded == reference::registers_of(reply.data(), count),
                  "decoded registers differ from the reply's bytes");
    const auto frame_end = reply.begin() + static_cast<std::ptrdiff_t>(seen.frame_length);
    fuzz::require(
        std::vector<uint8_t>(reply.begin(), frame_end) == rtu::read_response(slave, decoded),
        "a complete reply is not the frame its registers make");
  }

  fuzz::require(modbus_rtu::crc16(reply.data(), reply.size()) == rtu::crc16_bitwise(reply),
                "table CRC differs from the bitwise CRC");

  // The request that asks for this reply, built both ways.
  const auto first = static_cast<uint16_t>(count >> 1);
  const auto request = modbus_rtu::build_read_request(slave, first, count);
  fuzz::require(std::vector<uint8_t>(request.begin(), request.end()) ==
                    rtu::read_request(slave, first, count),
                "built request differs from the reference request");
  return 0;
}
