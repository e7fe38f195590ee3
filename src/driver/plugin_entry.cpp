// The plug-in's one exported symbol. The host looks it up by name.
#include <memory>
#include <vector>

#include "driver/pmx4410tq.h"

// The host looks the entry up by its unmangled name and calls it as the C++
// function it is, so the C++ result type is intended.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<PMX4410TQProvider>());
  return providers;
}
