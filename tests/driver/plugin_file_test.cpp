// The built plug-in file, loaded as the host loads it: dlopen, then the entry
// point by name. Also reads the file itself: the entry point is the only symbol
// it exports, and it needs nothing a controller lacks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "driver/pmx4410tq.h"
#include "elf_file.h"
#include "support/memory_link.h"
#include "support/recording_controller.h"
#include "support/rtu_frames.h"

namespace {

struct DlCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
  }
};
using Library = std::unique_ptr<void, DlCloser>;

Library load_plugin() {
  Library lib(dlopen(PMX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL));
  if (!lib) ADD_FAILURE() << "dlopen " << PMX_PLUGIN_PATH << ": " << dlerror();
  return lib;
}

GetProvidersFn entry_point(void* lib) {
  return reinterpret_cast<GetProvidersFn>(dlsym(lib, "get_providers"));
}

// Phase A's current after one round in which every register reads 1 (each
// pair 65537, 6.5537 A before the CT ratio), the device driven through the
// host's interface alone: its type stays hidden inside the plug-in.
float current_after_round(ORNSPDevice& device) {
  auto link = std::make_shared<MemoryLink>();
  device.attach_link(link);
  testing::internal::CaptureStdout();
  device.RefreshStatus();
  for (std::size_t answered = 0; answered < link->sent.size(); ++answered) {
    const auto& request = link->sent[answered];
    auto reply = rtu::read_response(1, std::vector<uint16_t>(request.at(5), 1));
    device.process(reply.data(), reply.size());
  }
  testing::internal::GetCapturedStdout();
  return device.Get_Value(0, "Ia");
}

TEST(PluginFile, TwoCallsGiveTwoProvidersCreatingIndependentDevicesWithDefaults) {
  Library lib = load_plugin();
  ASSERT_TRUE(lib);
  GetProvidersFn get_providers = entry_point(lib.get());
  ASSERT_NE(get_providers, nullptr) << dlerror();

  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());

  for (const auto& providers : {first, second}) {
    auto* factory = dynamic_cast<ORNSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(factory, nullptr) << "the provider makes serial-port devices";
    std::unique_ptr<ORNSPDevice> a(factory->create());
    std::unique_ptr<ORNSPDevice> b(factory->create());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());

    // The object is the meter, built with its defaults.
    EXPECT_EQ(a->DeviceType(), "pmx4410tq");
    EXPECT_EQ(a->baud_rate, 9600);
    EXPECT_TRUE(a->port_flag);
    EXPECT_FALSE(a->data_valid) << "no record before the first round";
    // The control slot is the host's: the plug-in answers no code of its own
    // there (0x504D5801 once described its tables).
    for (const int code : {0, 0x504D5801}) {
      int returned = -7;
      char out[64];
      EXPECT_EQ(a->DeviceIoControl(code, nullptr, 0, out, sizeof out, returned), -1) << code;
      EXPECT_EQ(returned, 0) << code;
    }
    // A fresh device has no reading yet.
    try {
      b->Get_Value(0, "Ua");
      ADD_FAILURE() << "a query before the first round must be refused";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }

    // Independent: a CT ratio given to one scales only its own currents.
    testing::internal::CaptureStdout();
    Json::Value ct_seven;
    ct_seven["appSetting"]["ct"] = "7";
    a->InitSetting(ct_seven);
    testing::internal::GetCapturedStdout();
    a->alarm_levels["x"] = 3;
    EXPECT_TRUE(b->alarm_levels.empty());
    EXPECT_NEAR(current_after_round(*a), 7 * 6.5537f, 1e-3f);
    EXPECT_NEAR(current_after_round(*b), 6.5537f, 1e-4f) << "CT ratio 1 by default";

    // It runs a round with the host's services.
    auto controller = std::make_shared<RecordingController>();
    auto link = std::make_shared<MemoryLink>();
    a->attach_link(link);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(a->Init(controller, 3, Json::Value(Json::objectValue)));
    a->RefreshStatus();
    for (std::size_t answered = 0; answered < link->sent.size(); ++answered) {
      const auto& request = link->sent[answered];
      auto reply = rtu::read_response(1, std::vector<uint16_t>(request.at(5), 0));
      a->process(reply.data(), reply.size());
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(controller->send_sp_calls.size(), 1u);
    EXPECT_EQ(controller->send_sp_calls[0].id, 5046);
    EXPECT_EQ(controller->send_sp_calls[0].bytes.at(0), 3) << "data identifier";
  }
}

// What the file asks of the loading system, read with the bench host's ELF
// reader.
elf_file::ElfInfo plugin_file() {
  return elf_file::read_elf(PMX_PLUGIN_PATH);
}

TEST(PluginFile, ExportsOnlyTheEntryPoint) {
  EXPECT_EQ(plugin_file().exports, std::vector<std::string>{"get_providers"});
}

// A controller carries the host's libraries and the C and C++ run time, and
// nothing more: everything else (yaml-cpp) is inside the file.
TEST(PluginFile, NeedsOnlyTheHostsLibrariesAndNoRunPath) {
  std::string libraries =
      R"(libjsoncpp\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6)";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build instruments the plug-in too (AddressSanitizer and
  // UndefinedBehaviorSanitizer together): their run times come along.
  libraries += R"(|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+)";
#endif
  const std::regex allowed(libraries);
  const auto info = plugin_file();
  EXPECT_FALSE(info.needed.empty());
  for (const auto& library : info.needed)
    EXPECT_TRUE(std::regex_match(library, allowed)) << "NEEDED " << library;
  EXPECT_EQ(info.runpath, "");
  EXPECT_EQ(info.rpath, "");
}

TEST(PluginFile, CarriesItsBuildIdAndVersion) {
  const auto info = plugin_file();
  EXPECT_EQ(info.build_id.size(), 40u) << "a SHA-1 build id";
  EXPECT_NE(info.package_note.find("\"version\":\"" PMX_PLUGIN_VERSION "\""), std::string::npos)
      << info.package_note;
}

}  // namespace
