#include "scan/scan_plan.h"

#include <algorithm>
#include <stdexcept>

namespace bench_host {

namespace {

constexpr int kBaudOrder[] = {9600, 19200, 4800, 2400, 38400, 57600, 115200, 1200};
constexpr int kQuickPassLast = 10;
constexpr int kLastAddress = 247;

template <typename T>
bool allowed(const std::vector<T>& list, T value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string line_setting_text(const LineSetting& setting) {
  const char parity = setting.parity == ParityEven ? 'E' : setting.parity == ParityOdd ? 'O' : 'N';
  return std::to_string(setting.baud_rate) + " 8" + parity + std::to_string(setting.stop_bits);
}

std::vector<int> parse_address_list(const std::string& text) {
  std::vector<int> addresses;
  std::size_t at = 0;
  auto number = [&]() {
    std::size_t digits = 0;
    long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || (at < text.size() && text[at] >= '0' && text[at] <= '9') || value < 1 ||
        value > kLastAddress)
      throw std::invalid_argument("addresses are 1 to 247, as a list such as 1-10,17");
    return static_cast<int>(value);
  };
  for (;;) {
    const int first = number();
    int last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      last = number();
      if (last < first) throw std::invalid_argument("a range must not run backwards");
    }
    for (int a = first; a <= last; ++a)
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
        addresses.push_back(a);
    if (at == text.size()) return addresses;
    if (text[at] != ',')
      throw std::invalid_argument("addresses are 1 to 247, as a list such as 1-10,17");
    ++at;
  }
}

std::vector<LineSetting> scan_line_settings(const ScanLimits& limits) {
  const LineSetting framings[] = {
      {0, ParityNone, 1}, {0, ParityEven, 1}, {0, ParityOdd, 1}, {0, ParityNone, 2}};
  std::vector<LineSetting> settings;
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
