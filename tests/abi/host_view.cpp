// The host's declarations as a plug-in compiles them: one exported function
// that names every class and type of include/host, so that the debug
// information of this library describes each one whole (sizes, member
// offsets, virtual slots, enumerators), whether or not the host library's own
// exported functions reach it.
#include "host/link_fault.h"
#include "host/spmodbus.h"

extern "C" __attribute__((visibility("default"))) void pmx_host_view(
    VDeviceInterface*, ORNVDevice*, ORNSPDevice*, SPModbus*, ORNController*, Provider*,
    ORNSPDeviceProvider*, rule_value*, SerialSettings*, ORNVDevice::BAOSetting*, LinkFault*,
    EnumParity*, SPModbus::tab_type*) {}
