// The plug-in's one exported symbol. The host looks it up by name.
#include <memory>
#include <vector>

#include "driver/pmx4410tq.h"

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<PMX4410TQProvider>());
  return providers;
}
