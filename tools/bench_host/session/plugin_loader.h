// Loading a device plug-in the way the controller's host does: dlopen, the
// get_providers entry, the first serial-port device provider, one device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/spdevice.h"

namespace bench_host {

class LoadedDevice {
 public:
  // Loads the plug-in at `path` with every symbol bound now and kept local,
  // takes the first provider that makes serial-port devices and creates one
  // device. Throws InputError naming the file with the loader's reason when the
  // file cannot be loaded, has no get_providers, offers no serial-port device
  // provider or creates no device.
  explicit LoadedDevice(const std::string& path);
  // Deletes the device through its virtual destructor and drops the providers
  // before the library is closed, since their code lives in it.
  ~LoadedDevice();
  LoadedDevice(const LoadedDevice&) = delete;
  LoadedDevice& operator=(const LoadedDevice&) = delete;

  ORNSPDevice& device() { return *device_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* library_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  ORNSPDevice* device_ = nullptr;
};

// The plug-in to load when none is named: pmx4410tq.so beside the running
// program (a build tree), else ../lib/pmx/plugins/pmx4410tq.so relative to it
// (an installed tree). The first that exists; the build-tree path when neither
// does, so that the error names a sensible file.
std::string default_plugin_path();

// The directory of the running program.
std::string program_directory();

}  // namespace bench_host
