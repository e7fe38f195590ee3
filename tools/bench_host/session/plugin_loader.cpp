/*
 * Loads a device plug-in, creates one device from it and finds the plug-in to use by default. The
 * LoadedDevice constructor opens the library, calls its get_providers entry and uses the first
 * serial-port provider. Library, providers and device are then held together, because the code
 * behind the last two lives in the first. default_plugin_path builds its candidates from
 * program_directory.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "shared/bench_error.h"

namespace bench_host {

namespace {

std::string loader_error() {
  // dlerror also clears the stored error, so it is called once and its text copied into the
  // returned string.
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

LoadedDevice::LoadedDevice(const std::string& path) : path_(path) {
  ::dlerror();
  library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) throw InputError(path + ": cannot load the plug-in: " + loader_error());
  try {
    ::dlerror();
    void* entry = ::dlsym(library_, "get_providers");
    if (entry == nullptr) throw InputError(path + ": not a device plug-in: " + loader_error());
    const auto get_providers = reinterpret_cast<GetProvidersFn>(entry);
    providers_ = get_providers();
    for (const std::shared_ptr<Provider>& provider : providers_) {
      const auto* serial = dynamic_cast<const ORNSPDeviceProvider*>(provider.get());
      if (serial == nullptr) continue;
      device_ = serial->create();
      if (device_ == nullptr) throw InputError(path + ": the plug-in created no device");
      return;
    }
    throw InputError(path + ": the plug-in offers no serial-port device provider");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the library is released here. The
    // providers go first, because destroying them runs code inside the library.
    providers_.clear();
    ::dlclose(library_);
    throw;
  }
}

LoadedDevice::~LoadedDevice() {
  delete device_;
  providers_.clear();
  if (library_ != nullptr) ::dlclose(library_);
}

std::string program_directory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  const std::string self(buffer, static_cast<std::size_t>(n));
  const auto slash = self.rfind('/');
  // For a program directly under the root this gives an empty string, and the paths built by
  // appending "/..." to it still come out right.
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string default_plugin_path() {
  const std::string directory = program_directory();
  const std::string beside = directory + "/pmx4410tq.so";
  // PMX_INSTALLED_PLUGIN_DIR must be a string literal, since it is joined to its neighbours at
  // compile time.
  const std::string installed = directory + "/" PMX_INSTALLED_PLUGIN_DIR "/pmx4410tq.so";
  // Tests only that the file exists; one that cannot be loaded is still chosen, and LoadedDevice
  // reports why.
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  if (::access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

}  // namespace bench_host
