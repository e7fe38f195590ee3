/*
 * Gives each link fault a fixed text name and separates the faults that end a transaction from
 * those reported along the way.
 */
#include "host/link_fault.h"

const char* link_fault_name(LinkFault fault) {
  switch (fault) {
    case LinkFault::timeout:
      return "timeout";
    case LinkFault::crc:
      return "crc";
    case LinkFault::exception:
      return "exception";
    case LinkFault::wrong_slave:
      return "wrong_slave";
    case LinkFault::bad_length:
      return "bad_length";
    case LinkFault::bad_function:
      return "bad_function";
    case LinkFault::unsolicited:
      return "unsolicited";
    case LinkFault::noise:
      return "noise";
    case LinkFault::drained:
      return "drained";
    case LinkFault::trailing:
      return "trailing";
    case LinkFault::late:
      return "late";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

// A late reply, for example, is dropped while the current one is still awaited, so it gives false.
// A value outside the listed faults counts as ending.
bool ends_transaction(LinkFault fault) {
  switch (fault) {
    case LinkFault::noise:
    case LinkFault::drained:
    case LinkFault::trailing:
    case LinkFault::late:
      return false;
    case LinkFault::timeout:
    case LinkFault::crc:
    case LinkFault::exception:
    case LinkFault::wrong_slave:
    case LinkFault::bad_length:
    case LinkFault::bad_function:
    case LinkFault::unsolicited:
      break;
  }
  return true;
}
