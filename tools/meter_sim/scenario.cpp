/*
 * Turns the JSON text of a scenario into a starting register image and a list of rounds, each with
 * its register changes and faults. load_scenario reads the file and parse_scenario hands the text
 * to a ScenarioReader, which walks from the top level through the rounds down to single values and
 * checks them before storing them. The first problem ends the walk with a ScenarioError, so no
 * half-read scenario is returned. The text is kept during the walk because jsoncpp values carry
 * only byte offsets, from which messages get their line numbers and quotations.
 */
#include "scenario.h"

#include <json/json.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "input_file.h"
#include "quoted_text.h"

namespace meter_sim {

namespace {

// Used in both directions: read_fault looks up the kind for a name, fault_name the name for a
// kind. A new kind needs an entry here, a larger array size, its name in kFaultKinds and a case in
// read_fault.
constexpr std::array<std::pair<const char*, FaultKind>, 12> kFaultNames{{
    {"no_reply", FaultKind::kNoReply},
    {"crc", FaultKind::kCrc},
    {"wrong_slave", FaultKind::kWrongSlave},
    {"exception", FaultKind::kException},
    {"late", FaultKind::kLate},
    {"split", FaultKind::kSplit},
    {"frozen", FaultKind::kFrozen},
    {"noise_after", FaultKind::kNoiseAfter},
    {"noise_before", FaultKind::kNoiseBefore},
    {"trailing", FaultKind::kTrailing},
    {"trickle", FaultKind::kTrickle},
    {"collision", FaultKind::kCollision},
}};

// Text for messages, kept in step with kFaultNames by hand. "none" appears only here because it
// stands for the absence of a fault and has no FaultKind.
constexpr const char* kFaultKinds =
    "none, no_reply, crc, wrong_slave, exception, late, split, frozen, noise_after, noise_before, "
    "trailing, trickle, collision";

// libmodbus sends exception codes 1 to 11 (gateway target failed to respond).
constexpr uint32_t kHighestExceptionCode = 11;

// The largest phase value, 0xFFFFFFFF in units of 1/10000, plus half a unit.
constexpr double kPhaseUnitsLimit = 4294967295.5;

// Reads one scenario text. The `where` arguments grow on the way down, for example to
// rounds[2].fault[0].block, so that a message names the exact place in the file.
class ScenarioReader {
 public:
  ScenarioReader(std::string text, std::string path, uint8_t own_slave)
      : path_(std::move(path)), own_slave_(own_slave), text_(std::move(text)) {}

  Scenario read() {
    const Json::Value root = parse();
    // Must come before the lookups below, since jsoncpp throws its own exception when a key is
    // looked up in a number, a string or an array.
    if (!root.isObject()) fail(root, "top level", "must be an object with \"rounds\"");
    reject_unknown_keys(root, "top level", {"rounds", "description"});
    check_description(root, "description");
    const Json::Value& rounds = root["rounds"];
    if (!rounds.isArray() || rounds.empty()) {
      // A missing key yields a null value that has no place in the text, so the error then points
      // at the enclosing object.
      fail(rounds.isNull() ? root : rounds, "rounds", "must be a non-empty array of rounds");
    }

    // Each round starts from the registers of the round before.
    Scenario scenario;
    scenario.start = steady_meter_image();
    scenario.rounds.reserve(rounds.size());
    for (Json::ArrayIndex i = 0; i < rounds.size(); ++i) {
      Round round;
      read_round(rounds[i], "rounds[" + std::to_string(i) + "]", round);
      scenario.rounds.push_back(std::move(round));
    }
    return scenario;
  }

 private:
  // "FILE: line N: WHERE: WHAT", the line being that of `at` in the file.
  [[noreturn]] void fail(const Json::Value& at, const std::string& where,
                         const std::string& what) const {
    std::string place;
    // A value that was not read from the text has no offsets; the message then goes without a line
    // number.
    if (at.getOffsetLimit() > at.getOffsetStart()) {
      const auto start = static_cast<std::ptrdiff_t>(
          std::min(static_cast<size_t>(at.getOffsetStart()), text_.size()));
      place = "line " + std::to_string(1 + std::count(text_.begin(), text_.begin() + start, '\n')) +
              ": ";
    }
    throw ScenarioError(path_ + ": " + place + one_line(where + ": " + what));
  }

  [[noreturn]] void fail_file(const std::string& what) const {
    throw ScenarioError(path_ + ": " + one_line(what));
  }

  // Keys and values quoted from the file may hold line breaks and other
  // control characters: a message stays one line.
  static std::string one_line(const std::string& text) { return tool_input::one_line(text); }

  // The value as the file writes it, shortened when long.
  std::string written(const Json::Value& value) const {
    // Quoting from the text shows a number in the user's own spelling, such as 1e2. Without usable
    // offsets the value is serialised instead, and the empty indentation keeps that on one line.
    const size_t start = static_cast<size_t>(value.getOffsetStart());
    const size_t limit = static_cast<size_t>(value.getOffsetLimit());
    if (limit > start && limit <= text_.size())
      return tool_input::shortened(text_.substr(start, limit - start));
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  Json::Value parse() const {
    // The reader stops at a NUL byte as at the end of the text.
    const size_t nul = text_.find('\0');
    // Checked before parsing, because whatever follows the NUL would otherwise be ignored without
    // a message.
    if (nul != std::string::npos) {
      fail_file(
          "line " +
          std::to_string(1 + std::count(text_.begin(),
                                        text_.begin() + static_cast<std::ptrdiff_t>(nul), '\n')) +
          ": invalid JSON: a NUL byte, which JSON text never holds");
    }
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, duplicate keys and extra text after the top-level value.
    // Without it, a round that gives "Ua" twice would silently keep the last one.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader->parse(text_.data(), text_.data() + text_.size(), &root, &errors);
    } catch (const Json::Exception& e) {
      // The reader throws instead of reporting for some inputs, such as nesting
      // deeper than its limit.
      fail_file(std::string("invalid JSON: ") + e.what());
    }
    if (!parsed) fail_file(first_json_error(errors));
    return root;
  }

  // jsoncpp lists each error as "* Line 3, Column 5\n  Missing ...\n"; the first
  // one becomes "line 3, column 5: invalid JSON: Missing ...".
  static std::string first_json_error(const std::string& errors) {
    std::istringstream lines(errors);
    std::string position;
    std::string message;
    std::getline(lines, position);
    std::getline(lines, message);
    unsigned line = 0;
    unsigned column = 0;
    const size_t text = message.find_first_not_of(' ');
    // Both the position and a message line must be present for the short form. Anything else falls
    // through and is reported whole, with its line breaks turned into spaces.
    if (std::sscanf(position.c_str(), "* Line %u, Column %u", &line, &column) == 2 &&
        text != std::string::npos) {
      return "line " + std::to_string(line) + ", column " + std::to_string(column) +
             ": invalid JSON: " + message.substr(text);
    }
    std::string flat = "invalid JSON: " + errors;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return flat;
  }

  void reject_unknown_keys(const Json::Value& object, const std::string& where,
                           std::initializer_list<const char*> known) const {
    // Members come sorted by key, so with several unknown keys the first in that order is
    // reported, not the first in the file.
    for (const std::string& key : object.getMemberNames()) {
      if (std::none_of(known.begin(), known.end(), [&](const char* name) { return key == name; })) {
        std::string expected;
        for (const char* name : known)
          expected += (expected.empty() ? "" : ", ") + std::string(name);
        fail(object[key], where, "unknown key \"" + key + "\" (known keys: " + expected + ")");
      }
    }
  }

  // The description is for people who read the file: its type is checked, but the text is not
  // stored in the scenario.
  void check_description(const Json::Value& object, const std::string& where) const {
    if (object.isMember("description") && !object["description"].isString()) {
      fail(object["description"], where,
           "must be a string, found " + written(object["description"]));
    }
  }

  // Appends to `out` the changes from phase values first and then those from "registers". No
  // register can come from both, so the order between the two groups does not affect the result. A
  // quantity that is left out adds no change.
  void read_round(const Json::Value& round, const std::string& where, Round& out) const {
    if (!round.isObject()) fail(round, where, "must be an object, found " + written(round));
    reject_unknown_keys(round, where,
                        {"Ua", "Ub", "Uc", "Ia", "Ib", "Ic", "registers", "fault", "description"});
    check_description(round, where + ".description");

    std::set<uint16_t> set_by_phase_value;
    for (const PhaseQuantity& quantity : kPhaseQuantities) {
      if (!round.isMember(quantity.name)) continue;
      // "Ua": 230.5 becomes 2305000, which is 35 * 65536 + 11240. Register 366 is set to 35 and
      // register 367 to 11240, the same order of halves as in set_pair.
      const uint32_t value = phase_value(round[quantity.name], where + "." + quantity.name);
      out.changes.push_back({quantity.first_register, static_cast<uint16_t>(value >> 16)});
      out.changes.push_back(
          {static_cast<uint16_t>(quantity.first_register + 1), static_cast<uint16_t>(value)});
      // Both halves are remembered, so that read_registers can refuse "367" next to "Ua" as well
      // as "366".
      set_by_phase_value.insert(quantity.first_register);
      set_by_phase_value.insert(static_cast<uint16_t>(quantity.first_register + 1));
    }
    if (round.isMember("registers")) {
      read_registers(round["registers"], where + ".registers", set_by_phase_value, out.changes);
    }
    if (round.isMember("fault")) out.faults = read_faults(round["fault"], where + ".fault");
  }

  // Volts or amperes in units of 1/10000, rounded to nearest.
  uint32_t phase_value(const Json::Value& value, const std::string& where) const {
    // isDouble is also true for whole numbers, so 230 and 230.0 are both accepted.
    if (!value.isDouble()) fail(value, where, written(value) + " is not a number");
    const double units = value.asDouble() * kPhaseUnitsPerVolt;
    const std::string range = "; give a value from 0 to 429496.7295";
    if (units < 0.0) fail(value, where, written(value) + " is negative" + range);
    // A value below the limit rounds to at most 4294967295. At the limit itself llround would give
    // 4294967296, which the cast below would turn into 0. Writing the test as a negated "less
    // than" refuses a NaN too.
    if (!(units < kPhaseUnitsLimit)) fail(value, where, written(value) + " is too large" + range);
    return static_cast<uint32_t>(std::llround(units));
  }

  uint32_t whole_number(const Json::Value& value, const std::string& where, uint32_t lowest,
                        uint32_t highest) const {
    // The stored type is tested because jsoncpp's own integer tests also accept a real number such
    // as 5.0, which is refused here. The sign is checked before asUInt64, which throws on a
    // negative number. The bounds are 32 bits wide, so the cast at the end loses nothing.
    const bool in_range = (value.type() == Json::uintValue ||
                           (value.type() == Json::intValue && value.asInt64() >= 0)) &&
                          value.asUInt64() >= lowest && value.asUInt64() <= highest;
    if (!in_range) {
      fail(value, where,
           "must be a whole number from " + std::to_string(lowest) + " to " +
               std::to_string(highest) + ", found " + written(value));
    }
    return static_cast<uint32_t>(value.asUInt64());
  }

  void read_registers(const Json::Value& overrides, const std::string& where,
                      const std::set<uint16_t>& set_by_phase_value,
                      std::vector<RegisterChange>& changes) const {
    // An object is required before getMemberNames, which throws for an array or a plain value.
    if (!overrides.isObject()) {
      fail(overrides, where,
           "must be an object of \"address\": value, found " + written(overrides));
    }
    for (const std::string& key : overrides.getMemberNames()) {
      const Json::Value& value = overrides[key];
      const std::string key_where = where + "." + key;
      // At most five digits keep std::stoul from failing or overflowing. "70000" passes this test
      // and is then refused by is_served.
      const bool digits = !key.empty() && key.size() <= 5 &&
                          key.find_first_not_of("0123456789") == std::string::npos;
      // Kept at 32 bits until is_served has judged it: cut to 16 bits first, 65543 would pass as
      // register 7. The 0 for a malformed key is a filler, since the test below refuses such a key
      // before looking at the address.
      const auto address = static_cast<uint32_t>(digits ? std::stoul(key) : 0);
      if (!digits || !is_served(address)) {
        // The ranges in this message are written out by hand, while the check uses
        // kRegisterBlocks; a change to the blocks has to be repeated here.
        fail(value, key_where,
             "not a register of the meter (7..10, 366..409, 4096..4097, 4144..4145, "
             "4192..4193)");
      }
      const auto register_address = static_cast<uint16_t>(address);
      if (set_by_phase_value.count(register_address) != 0) {
        fail(value, key_where, "also set by a phase value in the same round");
      }
      // The upper bound of 65535 makes the cast to a 16-bit register value exact.
      changes.push_back(
          {register_address, static_cast<uint16_t>(whole_number(value, key_where, 0, 65535))});
    }
  }

  // Accepts one fault or an array of them and sends both through `add`, which allows one fault per
  // block in a round. An empty array gives no faults.
  std::vector<Fault> read_faults(const Json::Value& value, const std::string& where) const {
    std::vector<Fault> faults;
    const auto add = [&](const Json::Value& entry, const std::string& entry_where) {
      const std::optional<Fault> fault = read_fault(entry, entry_where);
      // "none" leaves before the search for duplicates, so it may stand beside a real fault for
      // the same block.
      if (!fault) return;
      for (const Fault& earlier : faults) {
        if (earlier.block == fault->block) {
          fail(entry, entry_where,
               "a second fault for block " + std::to_string(fault->block) + " in the same round");
        }
      }
      faults.push_back(*fault);
    };
    if (value.isArray()) {
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        add(value[i], where + "[" + std::to_string(i) + "]");
      }
    } else {
      add(value, where);
    }
    return faults;
  }

  // The fault that `value` describes, or nothing for "none".
  std::optional<Fault> read_fault(const Json::Value& value, const std::string& where) const {
    // The short form "crc" is turned into {"kind": "crc"}, so the rest of the method deals with a
    // single form.
    Json::Value fault_object;
    if (value.isString()) {
      fault_object["kind"] = value;
    } else if (value.isObject()) {
      fault_object = value;
    } else {
      fail(value, where,
           "must be a fault name or an object with \"kind\", found " + written(value));
    }

    // fault_object is not const, so looking up a missing key adds it with a null value. That is
    // why a missing "kind" shows up as null below, and why the optional keys are tested with
    // isMember before they are looked up.
    const Json::Value& kind_value = fault_object["kind"];
    if (kind_value == "none") {
      reject_unknown_keys(fault_object, where, {"kind", "block"});
      return std::nullopt;
    }
    Fault fault;
    const auto* known = std::find_if(kFaultNames.begin(), kFaultNames.end(),
                                     [&](const auto& name) { return kind_value == name.first; });
    // Null matches no name either, so this test has to come before the next one for the message to
    // say that the key is missing.
    if (kind_value.isNull()) {
      fail(value, where, std::string("\"kind\" is missing (one of ") + kFaultKinds + ")");
    }
    if (known == kFaultNames.end()) {
      fail(kind_value, where + ".kind", written(kind_value) + " is not one of " + kFaultKinds);
    }
    fault.kind = known->second;

    // Each case lists the keys its kind understands, so a parameter of another kind, such as
    // "delay_ms" with "crc", is an error and is not ignored. A parameter that is left out keeps
    // the value a new Fault has, except for the slave of wrong_slave.
    switch (fault.kind) {
      case FaultKind::kNoReply:
      case FaultKind::kCrc:
        reject_unknown_keys(fault_object, where, {"kind", "block"});
        break;
      case FaultKind::kWrongSlave:
        reject_unknown_keys(fault_object, where, {"kind", "block", "slave"});
        // The next slave address, wrapping within 1 to 247: a meter at 1 gets 2, and one at 247
        // gets 1. The result always differs from own_slave_.
        fault.reply_slave = static_cast<uint8_t>(own_slave_ % 247 + 1);
        if (fault_object.isMember("slave")) {
          const Json::Value& slave = fault_object["slave"];
          // The full byte range is allowed here, including numbers that are not valid slave
          // addresses, as long as the reply does not carry the meter's own.
          fault.reply_slave = static_cast<uint8_t>(whole_number(slave, where + ".slave", 0, 255));
          if (fault.reply_slave == own_slave_) {
            fail(slave, where + ".slave", written(slave) + " is the meter's own address");
          }
        }
        break;
      case FaultKind::kCollision:
        reject_unknown_keys(fault_object, where, {"kind", "block", "slave"});
        if (fault_object.isMember("slave")) {
          const Json::Value& slave = fault_object["slave"];
          // Narrower than for wrong_slave: the other party in a collision has to be an addressable
          // slave, 1 to 247.
          fault.reply_slave = static_cast<uint8_t>(whole_number(slave, where + ".slave", 1, 247));
          if (fault.reply_slave == own_slave_) {
            fail(slave, where + ".slave", written(slave) + " is the meter's own address");
          }
        }
        break;
      case FaultKind::kException:
        reject_unknown_keys(fault_object, where, {"kind", "block", "code"});
        if (fault_object.isMember("code")) {
          fault.exception_code = static_cast<uint8_t>(
              whole_number(fault_object["code"], where + ".code", 1, kHighestExceptionCode));
        }
        break;
      case FaultKind::kLate:
        reject_unknown_keys(fault_object, where, {"kind", "block", "delay_ms"});
        if (fault_object.isMember("delay_ms")) {
          fault.delay_ms = whole_number(fault_object["delay_ms"], where + ".delay_ms", 1, 600000);
        }
        break;
      case FaultKind::kSplit:
        reject_unknown_keys(fault_object, where, {"kind", "block", "pieces", "pause_ms"});
        // Starts at 2 because a single piece would be no split. split_frame lowers a count above
        // the frame's size to that size.
        if (fault_object.isMember("pieces")) {
          fault.pieces = whole_number(fault_object["pieces"], where + ".pieces", 2, 256);
        }
        if (fault_object.isMember("pause_ms")) {
          fault.pause_ms = whole_number(fault_object["pause_ms"], where + ".pause_ms", 0, 60000);
        }
        break;
      case FaultKind::kFrozen:
        reject_unknown_keys(fault_object, where, {"kind", "block", "freeze_ms"});
        if (fault_object.isMember("freeze_ms")) {
          fault.freeze_ms =
              whole_number(fault_object["freeze_ms"], where + ".freeze_ms", 1, 600000);
        }
        break;
      case FaultKind::kNoiseAfter:
      case FaultKind::kNoiseBefore: {
        // The two noise kinds share "bytes" but name their time differently, so "gap_ms" on
        // noise_after is refused as an unknown key. The same test on the kind below picks the
        // matching field.
        const char* timing = fault.kind == FaultKind::kNoiseAfter ? "delay_ms" : "gap_ms";
        reject_unknown_keys(fault_object, where, {"kind", "block", "bytes", timing});
        if (fault_object.isMember("bytes")) {
          fault.noise_bytes = whole_number(fault_object["bytes"], where + ".bytes", 1, 256);
        }
        if (fault_object.isMember(timing)) {
          const uint32_t ms = whole_number(fault_object[timing], where + "." + timing, 0, 60000);
          (fault.kind == FaultKind::kNoiseAfter ? fault.noise_delay_ms : fault.noise_gap_ms) = ms;
        }
        break;
      }
      case FaultKind::kTrailing:
        reject_unknown_keys(fault_object, where, {"kind", "block", "bytes"});
        if (fault_object.isMember("bytes")) {
          fault.trailing_bytes = whole_number(fault_object["bytes"], where + ".bytes", 1, 256);
        }
        break;
      case FaultKind::kTrickle:
        reject_unknown_keys(fault_object, where, {"kind", "block", "byte_ms"});
        if (fault_object.isMember("byte_ms")) {
          fault.byte_ms = whole_number(fault_object["byte_ms"], where + ".byte_ms", 0, 60000);
        }
        break;
    }

    // Read after the switch because every kind accepts it. Without the key the fault keeps the
    // block a new Fault has.
    if (fault_object.isMember("block")) {
      const Json::Value& block_value = fault_object["block"];
      const uint32_t block = whole_number(block_value, where + ".block", 0, 65535);
      // Only the first register of a block names it: 366 is accepted, 367 is not. The comparison
      // is made on the 32-bit number, and the cast below follows the range check. The list of
      // starts in the message is written by hand.
      if (std::none_of(kRegisterBlocks.begin(), kRegisterBlocks.end(),
                       [&](const RegisterBlock& candidate) { return candidate.first == block; })) {
        fail(block_value, where + ".block",
             written(block_value) + " does not start a block (7, 366, 4096, 4144, 4192)");
      }
      fault.block = static_cast<uint16_t>(block);
    }
    return fault;
  }

  std::string path_;
  // Supplies the default for wrong_slave and lets a fault that names the meter's own address be
  // refused.
  uint8_t own_slave_;
  // Has to stay unchanged after parsing, since the offsets in the JSON values count bytes of this
  // text.
  std::string text_;
};

}  // namespace

// The returned name is a string literal, so the caller need not copy or free it. A kind that is
// not in the table gives "?".
const char* fault_name(FaultKind kind) {
  for (const auto& [name, candidate] : kFaultNames) {
    if (candidate == kind) return name;
  }
  return "?";
}

// `path` serves as the prefix of messages; no file is opened here. The Scenario is returned by
// value and outlives the temporary reader.
Scenario parse_scenario(const std::string& text, const std::string& path, uint8_t own_slave) {
  return ScenarioReader(text, path, own_slave).read();
}

Scenario load_scenario(const std::string& path, uint8_t own_slave) {
  std::string text;
  try {
    text = tool_input::read_regular_file(path);
  } catch (const tool_input::FileRefused& e) {
    // Passed on as a ScenarioError, so that a refused file and bad content reach the caller as one
    // type of exception.
    throw ScenarioError(e.what());
  }
  return parse_scenario(text, path, own_slave);
}

Scenario steady_scenario() {
  Scenario scenario;
  scenario.start = steady_meter_image();
  // One round without changes. This keeps the rule that read() enforces for files, that a scenario
  // has at least one round, and as the last round repeats, one is enough.
  scenario.rounds.emplace_back();
  return scenario;
}

}  // namespace meter_sim
