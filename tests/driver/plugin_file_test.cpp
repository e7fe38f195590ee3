// The built plug-in file, loaded as the host loads it: dlopen, then the entry
// point by name. Also reads the file's dynamic symbol table to prove that the
// entry point is the only symbol it exports.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>

#include "driver/pmx4410tq.h"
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

// What the device's settings step loaded, asked through the host's control
// interface: the device's type stays hidden inside the plug-in.
Json::Value loaded_settings(ORNSPDevice& device) {
  int length = 0;
  EXPECT_EQ(device.DeviceIoControl(kDescribeSettingsControl, nullptr, 0, nullptr, 0, length),
            kControlBufferTooSmall);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  int written = 0;
  EXPECT_EQ(
      device.DeviceIoControl(kDescribeSettingsControl, nullptr, 0, text.data(), length, written),
      0);
  EXPECT_EQ(written, length);
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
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
    const Json::Value defaults = loaded_settings(*a);
    EXPECT_EQ(defaults["ct_ratio"], 1);
    EXPECT_TRUE(defaults["has_a"].asBool() && defaults["has_b"].asBool() &&
                defaults["has_c"].asBool());
    EXPECT_EQ(defaults["b_mode"], 1);
    EXPECT_TRUE(defaults["ai_rules"].empty() && defaults["alarm_rules"].empty());
    EXPECT_FALSE(a->data_valid) << "no record before the first round";

    // Independent: changing one leaves the other alone.
    testing::internal::CaptureStdout();
    Json::Value ct_seven;
    ct_seven["appSetting"]["ct"] = "7";
    a->InitSetting(ct_seven);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded_settings(*a)["ct_ratio"], 7);
    a->alarm_levels["x"] = 3;
    EXPECT_EQ(loaded_settings(*b)["ct_ratio"], 1);
    EXPECT_TRUE(b->alarm_levels.empty());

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

    // A fresh device has no reading yet.
    try {
      b->Get_Value(0, "Ua");
      ADD_FAILURE() << "a query before the first round must be refused";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }
}

// The names of the symbols the ELF file defines in its dynamic symbol table.
std::set<std::string> exported_symbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symtab = section(i);
    if (symtab.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strtab = section(symtab.sh_link);
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + symtab.sh_offset + off, sizeof sym);
      const int binding = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(file.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

TEST(PluginFile, ExportsOnlyTheEntryPoint) {
  EXPECT_EQ(exported_symbols(PMX_PLUGIN_PATH), std::set<std::string>{"get_providers"});
}

}  // namespace
