// The host calls the device only through its virtual table, built against a
// fixed slot order. Each row pins one operation to its slot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "driver/pmx4410tq.h"

namespace {

// The vtable slot a pointer to a virtual member function names. Under the
// Itanium C++ ABI the pointer holds 1 + the slot's byte offset; the ARM
// variant (AArch64 included) keeps the byte offset in the pointer and marks
// "virtual" in the low bit of the adjustment.
template <class Pmf>
long slot_of(Pmf pmf) {
  static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
  std::ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof words);
#if defined(__aarch64__) || defined(__arm__)
  if ((words[1] & 1) == 0) return -1;
  return static_cast<long>(words[0] / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
  if ((words[0] & 1) == 0) return -1;
  return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

using M = PMX4410TQ;

struct SlotCase {
  const char* operation;
  long slot;
  long actual;
};

TEST(SlotOrder, EveryOperationSitsInItsSlot) {
  const SlotCase cases[] = {
      {"Get_Value", 0, slot_of(&M::Get_Value)},
      {"LoadFromCache(string)", 1,
       slot_of(static_cast<bool (M::*)(const std::string&)>(&M::LoadFromCache))},
      {"LoadFromCache(bytes, length)", 2,
       slot_of(static_cast<bool (M::*)(const unsigned char*, int)>(&M::LoadFromCache))},
      {"DataId", 3, slot_of(&M::DataId)},
      {"DeviceType", 4, slot_of(&M::DeviceType)},
      {"DeviceIoControl", 5, slot_of(&M::DeviceIoControl)},
      {"RoundDone", 6, slot_of(&M::RoundDone)},
      {"UseControllerDb", 7, slot_of(&M::UseControllerDb)},
      // slots 8 and 9: the complete and the deleting destructor
      {"Reset", 10, slot_of(&M::Reset)},
      {"InitV", 11, slot_of(&M::InitV)},
      {"Init", 12, slot_of(&M::Init)},
      {"InitSetting", 13, slot_of(&M::InitSetting)},
      {"IsSupportDevice", 14, slot_of(&M::IsSupportDevice)},
      {"GetChildVDevice", 15, slot_of(&M::GetChildVDevice)},
      {"GetAllChildVDevices", 16, slot_of(&M::GetAllChildVDevices)},
      {"SendSP", 17, slot_of(&M::SendSP)},
      {"SendDelayData", 18, slot_of(&M::SendDelayData)},
      {"SendDoData", 19, slot_of(&M::SendDoData)},
      {"ReadDi", 20, slot_of(&M::ReadDi)},
      {"ReadAi", 21, slot_of(&M::ReadAi)},
      {"Get_SP_Value", 22, slot_of(&M::Get_SP_Value)},
      {"RefreshStatus", 23, slot_of(&M::RefreshStatus)},
      {"process", 24, slot_of(&M::process)},
      {"IsProcessing", 25, slot_of(&M::IsProcessing)},
      {"IsStalled", 26, slot_of(&M::IsStalled)},
      {"SendData", 27, slot_of(&M::SendData)},
      {"SendParityData", 28, slot_of(&M::SendParityData)},
      {"OpenPort", 29, slot_of(&M::OpenPort)},
      {"ClosePort", 30, slot_of(&M::ClosePort)},
      {"process_payload", 31, slot_of(&M::process_payload)},
      {"on_error", 32, slot_of(&M::on_error)},
      {"RunCheckThreshold", 33, slot_of(&M::RunCheckThreshold)},
      {"GenJsonData", 34, slot_of(&M::GenJsonData)},
  };
  for (const SlotCase& c : cases) EXPECT_EQ(c.actual, c.slot) << c.operation;
  EXPECT_TRUE(std::has_virtual_destructor<VDeviceInterface>::value);
}

}  // namespace
