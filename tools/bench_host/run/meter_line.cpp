/*
 * Chooses the transport for a port name: a gateway address gives a TCP link, for which the serial
 * settings and rs485 go unused, and anything else a serial port. The other helpers describe or
 * trace the resulting link.
 */
#include "meter_line.h"

namespace bench_host {

std::shared_ptr<SerialLink> make_line(const std::string& port, const ORNSPDevice& settings,
                                      const std::optional<Rs485Request>& rs485) {
  if (is_gateway_address(port)) return make_tcp_link(port);
  SerialSettings line;
  line.device = port;
  line.baud_rate = settings.baud_rate;
  line.parity = settings.parity;
  line.stop_bits = settings.stop_bits;
  return make_serial_port(line, rs485);
}

std::string rs485_note(const SerialLink& line) {
  const std::optional<serial_rs485> mode = line.rs485_in_force();
  return mode ? ", RS-485 mode " + describe_rs485_mode(*mode) : "";
}

std::shared_ptr<SerialLink> traced(std::shared_ptr<SerialLink> line, LineTrace* trace) {
  if (trace != nullptr) trace->start(*line);
  return line;
}

}  // namespace bench_host
