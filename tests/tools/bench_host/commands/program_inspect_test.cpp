// pmx-host inspect on the built plug-in: what it asks for, and whether a root
// folder provides it, told apart for roots that lack a library or a version.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "inspect/elf_file.h"
#include "support/host_program.h"
#include "support/scratch_dir.h"

namespace bench_host_test {
namespace {

namespace fs = std::filesystem;

// Also builds expected values from literals. Bad JSON marks the test failed but does not stop it,
// so the checks after it still run.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
  return value;
}

// Runs inspect twice, as JSON and as text, since each form is put together for a different reader.
// The architecture and version come from build macros, so the expectations follow the build.
TEST(ProgramInspect, ReportsThePluginFile) {
  ScratchDir dir;
  const auto result = run_host({"inspect", "--json", kPlugin}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto report = parse(result.out);
  EXPECT_EQ(report["architecture"].asString(), PMX_PLUGIN_ARCH);
  EXPECT_EQ(report["elf_type"].asString(), "shared object");
  // Compares the whole array: one more exported symbol fails the test just as a missing one does.
  EXPECT_EQ(report["exports"], parse(R"(["get_providers"])"));
  EXPECT_EQ(report["package"]["name"].asString(), "pmx4410tq");
  EXPECT_EQ(report["package"]["version"].asString(), PMX_PLUGIN_VERSION);
  // 40 hexadecimal digits, two to a byte, make a 20-byte build ID.
  EXPECT_EQ(report["build_id"].asString().size(), 40u);
  EXPECT_TRUE(report["runpath"].isNull());
  // No shared YAML library may be among the needed ones, or a target without it could not load the
  // plug-in.
  for (const auto& needed : report["needed"])
    EXPECT_EQ(needed.asString().find("yaml"), std::string::npos) << needed;
  // Only the major version is fixed, as the minor one depends on the toolchain and C library of
  // the build.
  EXPECT_EQ(report["highest_versions"]["GLIBC"].asString().rfind("GLIBC_2.", 0), 0u);

  const auto text = run_host({"inspect", kPlugin}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  exports       get_providers\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  version       pmx4410tq " PMX_PLUGIN_VERSION "\n"), std::string::npos)
      << text.out;
}

// A root holding the libraries the plug-in needs, as this system's loader
// finds them, with one library left out or replaced. Each is a hard link
// where the file system allows one (inspect only reads them), else a copy:
// copying megabytes for each case slowed the test most on a busy disk.
class FakeRoot {
 public:
  // An empty `left_out` or `replaced_by_other` matches no library, so passing both empty gives a
  // complete root. The replacement is the first needed library, so the library being replaced must
  // not itself be first, or it would stand in for itself and lack nothing.
  FakeRoot(const ScratchDir& dir, const std::string& left_out, const std::string& replaced_by_other)
      : root_(dir.file("root")) {
    const auto info = elf_file::read_elf(kPlugin);
    const auto libdir = "/usr/lib/" + elf_file::multiarch_triplet(info.machine);
    fs::create_directories(root_ + libdir);
    for (const auto& name : info.needed) {
      if (name == left_out) continue;
      // Another library under this one's name: present, but defining none of
      // the versions asked of it.
      const auto source = name == replaced_by_other ? info.needed.front() : name;
      // Library names are often symbolic links to a versioned file. Resolving them first puts the
      // real file into the root, not a relative link whose target is absent there.
      const fs::path from = fs::canonical(libdir + "/" + source);
      const fs::path to = root_ + libdir + "/" + name;
      std::error_code not_linked;
      // The error_code form reports failure instead of throwing, for instance when the scratch
      // folder is on another file system. The copy that follows does throw, which ends the test.
      fs::create_hard_link(from, to, not_linked);
      if (not_linked) fs::copy_file(from, to);
    }
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// Finds the full name by its start, so the tests need not know the library's version number. If
// none matches, the test is marked failed and the prefix is returned, which is still long enough
// for callers that index into it.
std::string needed_matching(const std::string& prefix) {
  for (const auto& name : elf_file::read_elf(kPlugin).needed)
    if (name.rfind(prefix, 0) == 0) return name;
  ADD_FAILURE() << "the plug-in needs no " << prefix;
  return prefix;
}

TEST(ProgramInspect, TellsARootThatProvidesAllFromOneThatLacksALibraryOrVersion) {
  const std::string jsoncpp = needed_matching("libjsoncpp.so.");
  struct Case {
    const char* name;
    std::string left_out;
    std::string replaced;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"complete", "", "", 0, "the root provides every library and symbol version"},
      {"no jsoncpp", jsoncpp, "", 1, "  " + jsoncpp + "  MISSING\n"},
      {"libc without its versions", "", "libc.so.6", 1, "libc.so.6: lacks GLIBC_"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no library linked for an earlier one fills the gap under
    // test.
    ScratchDir dir;
    FakeRoot root(dir, c.left_out, c.replaced);
    const auto result = run_host({"inspect", kPlugin, "--against", root.path()}, dir.path());
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << c.name << "\n" << result.out;

    // The JSON form must reach the same verdict as the text, in both its exit status and its
    // provides_all field.
    const auto json =
        run_host({"inspect", "--json", kPlugin, "--against", root.path()}, dir.path());
    EXPECT_EQ(json.status, c.status) << c.name;
    EXPECT_EQ(parse(json.out)["against"]["provides_all"].asBool(), c.status == 0) << c.name;
  }
}

// Names come from the file: one holding a line break still gives one line a
// field.
TEST(ProgramInspect, NamesFromTheFileStayOnTheirLines) {
  ScratchDir dir;
  std::ifstream in(kPlugin, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = needed_matching("libjsoncpp.so.");
  std::string broken = name;
  // Overwrites one character, so the length stays the same and every offset in the ELF file
  // remains valid. "libjsoncpp" becomes "lib", a line break, then "soncpp", which is why the check
  // below continues from substr(4).
  broken[3] = '\n';
  // The added NUL matches the name only where a string ends. The replacement leaves that NUL in
  // place, and a changed name no longer matches, so searching again from the start comes to an
  // end.
  for (auto at = bytes.find(name + '\0'); at != std::string::npos; at = bytes.find(name + '\0'))
    bytes.replace(at, name.size(), broken);
  const std::string plugin = dir.write("broken.so", bytes);

  const auto result = run_host({"inspect", plugin}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("lib\\n" + name.substr(4)), std::string::npos) << result.out;
  std::istringstream lines(result.out);
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  // A line break printed raw would split a field and make the count ten or more.
  EXPECT_EQ(count, 9) << result.out;
}

TEST(ProgramInspect, TheRunningSystemProvidesItsOwnBuild) {
  ScratchDir dir;
  const auto result = run_host({"inspect", kPlugin, "--against", "/"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// Unusable input exits with 2, unlike the 1 of a readable plug-in whose root lacks something.
TEST(ProgramInspect, BadInputIsOneLineNamingIt) {
  ScratchDir dir;
  const auto text = dir.write("notes.txt", "not a plug-in\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"inspect", dir.file("missing.so")},
       "pmx-host: " + dir.file("missing.so") + ": cannot open"},
      {{"inspect", text}, "pmx-host: " + text + ": not an ELF file"},
      {{"inspect", kPlugin, "--against", dir.file("nowhere")},
       "pmx-host: " + dir.file("nowhere") + ": not a directory"},
  };
  for (const Case& c : cases) {
    const auto result = run_host(c.args, dir.path());
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
    // The first line break must be the last character, so there is exactly one line. Empty output
    // would pass this comparison, as both sides become npos, but the prefix check before it fails
    // then.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace bench_host_test
