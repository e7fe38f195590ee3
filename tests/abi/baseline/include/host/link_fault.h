// Host framework: the kinds of fault a Modbus master reports on its line.
#pragma once

// What went wrong on the line. Some kinds end the transaction they belong to;
// the others are frames the master dropped while it went on waiting.
enum class LinkFault {
  timeout,       // no whole response within the response time-out
  crc,           // a frame whose CRC does not match its bytes
  exception,     // the slave answered with an exception response
  wrong_slave,   // a frame from another slave address
  bad_length,    // our slave's answer with another byte count
  bad_function,  // a frame with another function code
  unsolicited,   // bytes with no request outstanding
  noise,         // frames dropped before the response came
  drained,       // a frame dropped while the line settled after a fault
  trailing,      // bytes right after a taken response, with no silence between
  late,          // a whole reply to an earlier request, dropped
};

// The kind's stable lower-case name ("timeout", "wrong_slave", ...), as
// events, history rows and round lines show it.
const char* link_fault_name(LinkFault fault);

// True for the kinds that end the transaction they belong to.
bool ends_transaction(LinkFault fault);
