/*
 * Expands the limits of a scan into a flat, ordered list of tries. The line settings are built
 * first, speed by framing, and the plan then crosses them with the addresses in two passes.
 * Without limits that makes 32 settings and 7904 tries, the first 320 of them in the quick pass.
 */
#include "scan/scan_plan.h"

#include <algorithm>
#include <stdexcept>

#include "shared/value_lists.h"

namespace bench_host {

namespace {

constexpr int kBaudOrder[] = {9600, 19200, 4800, 2400, 38400, 57600, 115200, 1200};
constexpr int kQuickPassLast = 10;
constexpr int kLastAddress = 247;

template <typename T>
bool allowed(const std::vector<T>& list, T value) {
  // An empty list is no restriction, while a list without a match leaves nothing to try.
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool same_line(const LineSetting& a, const LineSetting& b) {
  return a.gateway == b.gateway && a.baud_rate == b.baud_rate && a.parity == b.parity &&
         a.stop_bits == b.stop_bits;
}

std::string line_setting_text(const LineSetting& setting) {
  if (setting.gateway) return "gateway";
  const char parity = setting.parity == ParityEven ? 'E' : setting.parity == ParityOdd ? 'O' : 'N';
  return std::to_string(setting.baud_rate) + " 8" + parity + std::to_string(setting.stop_bits);
}

std::vector<int> parse_address_list(const std::vector<std::string>& arguments) {
  try {
    return number_list(arguments, 1, kLastAddress);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) +
                                "; addresses are 1 to 247, as a list such as 1-10,17");
  }
}

std::vector<LineSetting> scan_line_settings(const ScanLimits& limits) {
  // The zero speed is a placeholder: the loop below works on a copy of each framing and fills in
  // the real one.
  const LineSetting framings[] = {
      {0, ParityNone, 1}, {0, ParityEven, 1}, {0, ParityOdd, 1}, {0, ParityNone, 2}};
  std::vector<LineSetting> settings;
  // Limits on speed and parity have no effect here, since the serial side is not ours to set.
  if (limits.gateway) {
    LineSetting gateway;
    gateway.gateway = true;
    return {gateway};
  }
  for (int baud : kBaudOrder) {
    if (!allowed(limits.bauds, baud)) continue;
    for (LineSetting framing : framings) {
      if (!allowed(limits.parities, framing.parity)) continue;
      framing.baud_rate = baud;
      settings.push_back(framing);
    }
  }
  return settings;
}

std::vector<ScanTry> scan_plan(const ScanLimits& limits) {
  const std::vector<LineSetting> settings = scan_line_settings(limits);
  std::vector<ScanTry> plan;
  // With addresses limited to 5 and 17, address 5 is tried at each setting before 17 is tried at
  // the first.
  const int passes[2][2] = {{1, kQuickPassLast}, {kQuickPassLast + 1, kLastAddress}};
  for (const auto& pass : passes) {
    for (const LineSetting& setting : settings) {
      for (int slave = pass[0]; slave <= pass[1]; ++slave)
        if (allowed(limits.addresses, slave)) plan.push_back({setting, slave});
    }
  }
  return plan;
}

}  // namespace bench_host
