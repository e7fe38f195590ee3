// The ELF reader on the real plug-in file and on damaged copies of it: every
// damage is a clear error naming the file, never a crash or a wrong answer.
#include "inspect/elf_file.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// Reads the file anew on each call, so a test can damage its copy without touching another's. A
// file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> plugin_bytes() {
  std::ifstream in(PMX_PLUGIN, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the header out because a byte buffer need not be aligned for the struct. The length is
// not checked: the caller must pass at least sizeof(Elf64_Ehdr) bytes.
Elf64_Ehdr header_of(const std::vector<unsigned char>& bytes) {
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Index of the first section of TYPE.
std::size_t section_index(const std::vector<unsigned char>& bytes, std::uint32_t type) {
  const auto h = header_of(bytes);
  // Steps through the table by the size of Elf64_Shdr and trusts e_shoff and e_shnum, so it must
  // run before the bytes are damaged.
  for (std::size_t i = 0; i < h.e_shnum; ++i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + h.e_shoff + i * sizeof s, sizeof s);
    if (s.sh_type == type) return i;
  }
  // The test is already marked as failed here; the 0 only lets the caller go on.
  ADD_FAILURE() << "no section of type " << type;
  return 0;
}

// Changes one field of the section header at INDEX.
void patch_section(std::vector<unsigned char>& bytes, std::size_t index,
                   const std::function<void(Elf64_Shdr&)>& change) {
  const auto h = header_of(bytes);
  Elf64_Shdr s;
  // Header INDEX lies INDEX times 64 bytes after e_shoff. Nothing checks it against the buffer, so
  // INDEX must come from this same file.
  unsigned char* at = bytes.data() + h.e_shoff + index * sizeof s;
  std::memcpy(&s, at, sizeof s);
  change(s);
  std::memcpy(at, &s, sizeof s);
}

TEST(ElfFile, ReadsWhatThePluginAsksFor) {
  const auto info = elf_file::parse_elf(plugin_bytes(), "plugin");
  EXPECT_EQ(info.type, ET_DYN);
  EXPECT_EQ(elf_file::machine_name(info.machine), PMX_PLUGIN_ARCH);
  // Compares the whole list, so one more exported symbol fails the test as surely as a missing
  // one.
  EXPECT_EQ(info.exports, std::vector<std::string>{"get_providers"});
  // Must stop the test on failure, since at() below would throw for a missing key.
  ASSERT_EQ(info.version_needs.count("libc.so.6"), 1u);
  const auto highest = elf_file::highest_versions(info.version_needs.at("libc.so.6"));
  ASSERT_EQ(highest.count("GLIBC"), 1u);
  // A version can only be asked of a library that is loaded, so each file named here must also be
  // listed as needed.
  for (const auto& [file, versions] : info.version_needs) {
    EXPECT_FALSE(versions.empty()) << file;
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), file), info.needed.end())
        << file << " has versions but is not NEEDED";
  }
}

struct Damage {
  const char* name;
  std::function<void(std::vector<unsigned char>&)> apply;
  const char* error;  // part of the message
};

class ElfDamage : public testing::TestWithParam<Damage> {};

// Each case damages a fresh copy in memory and hands it to parse_elf under a made-up name, which
// the message must begin with. An exception of another type is not caught and fails the test.
TEST_P(ElfDamage, IsAnErrorNamingTheFile) {
  auto bytes = plugin_bytes();
  // The cases write at fixed offsets and follow the file's own headers, so an empty or tiny
  // plug-in must stop here.
  ASSERT_GT(bytes.size(), 4096u);
  GetParam().apply(bytes);
  try {
    elf_file::parse_elf(bytes, "damaged.so");
    FAIL() << "no error";
  } catch (const elf_file::ElfError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("damaged.so: ", 0), 0u) << what;
    EXPECT_NE(what.find(GetParam().error), std::string::npos) << what;
  }
}

// The cases go from the outside in: the identification bytes, the file header, the section
// headers, then what single sections hold. HeaderCut keeps 40 bytes, enough for the 16
// identification bytes but not for the 64-byte header, so it gets past the first checks and fails
// on length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfDamage,
    testing::Values(
        Damage{"Empty", [](auto& b) { b.clear(); }, "not an ELF file"},
        Damage{"Text",
               [](auto& b) {
                 b.assign({'#', '!', '/', 'b', 'i', 'n'});
               },
               "not an ELF file"},
        Damage{"Class32", [](auto& b) { b[EI_CLASS] = ELFCLASS32; }, "64-bit little-endian"},
        Damage{"BigEndian", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }, "64-bit little-endian"},
        Damage{"HeaderCut", [](auto& b) { b.resize(40); }, "cut short"},
        Damage{"SectionHeadersCut", [](auto& b) { b.resize(header_of(b).e_shoff + 10); },
               "cut short"},
        Damage{"NoSectionHeaders",
               [](auto& b) {
                 auto h = header_of(b);
                 // e_shoff stays as it was, so the count alone has to lead to the error.
                 h.e_shnum = 0;
                 std::memcpy(b.data(), &h, sizeof h);
               },
               "no section headers"},
        Damage{"SectionHeadersFarAway",
               [](auto& b) {
                 auto h = header_of(b);
                 // This is 2^64 - 9. Adding one 64-byte header wraps round to 55, so a check that
                 // simply adds offset and size would find the table inside the file.
                 h.e_shoff = ~std::uint64_t{0} - 8;
                 std::memcpy(b.data(), &h, sizeof h);
               },
               "cut short"},
        Damage{"SymbolTablePastTheEnd",
               [](auto& b) {
                 // The size becomes 2^63 - 1: far beyond the file, yet adding the section's small
                 // offset does not wrap, unlike the case above.
                 patch_section(b, section_index(b, SHT_DYNSYM),
                               [](Elf64_Shdr& s) { s.sh_size = ~std::uint64_t{0} / 2; });
               },
               "cut short"},
        Damage{"StringTableLinkOutOfRange",
               [](auto& b) {
                 // e_shnum has 16 bits, so it is at most 65535 and the last valid index at most
                 // 65534; 0xffff is out of range whatever the plug-in holds.
                 patch_section(b, section_index(b, SHT_DYNAMIC),
                               [](Elf64_Shdr& s) { s.sh_link = 0xffff; });
               },
               "does not exist"},
        Damage{"NeededNameOutOfRange",
               [](auto& b) {
                 // The names of needed libraries are in the string table that the dynamic
                 // section's sh_link points to. Cut to one byte, that table keeps only its leading
                 // zero, so a name at index 1 or later falls outside it.
                 const auto dynamic = section_index(b, SHT_DYNAMIC);
                 Elf64_Shdr s;
                 std::memcpy(&s, b.data() + header_of(b).e_shoff + dynamic * sizeof s, sizeof s);
                 patch_section(b, s.sh_link, [](Elf64_Shdr& str) { str.sh_size = 1; });
               },
               "bad string index"},
        Damage{"VersionNeedChainPastTheEnd",
               [](auto& b) {
                 // One Elf64_Verneed entry takes 16 bytes, so with 8 not even the first fits.
                 patch_section(b, section_index(b, SHT_GNU_verneed),
                               [](Elf64_Shdr& s) { s.sh_size = 8; });
               },
               "runs past the end"}),
    [](const auto& row) { return std::string(row.param.name); });

// Cut anywhere, the file is an error or a partial answer, never a crash.
TEST(ElfFile, EveryCutIsHandled) {
  const auto whole = plugin_bytes();
  const auto h = header_of(whole);
  // The sizes end inside the magic, after the identification bytes, after the file header, just
  // before the section headers, halfway, and one byte short. The last one throws only while the
  // section headers come at the very end of the file, where linkers usually put them.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{3}, std::size_t{16}, sizeof(Elf64_Ehdr),
        static_cast<std::size_t>(h.e_shoff), whole.size() / 2, whole.size() - 1}) {
    const std::vector<unsigned char> cut(whole.begin(),
                                         whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(elf_file::parse_elf(cut, "cut.so"), elf_file::ElfError) << size << " bytes";
  }
}

TEST(ElfFile, MissingFileIsAnError) {
  // read_elf takes a path where parse_elf takes bytes; a file that cannot be read is reported with
  // the same exception type as a damaged one.
  EXPECT_THROW(elf_file::read_elf("/nonexistent/plugin.so"), elf_file::ElfError);
}

TEST(ElfVersions, HighestOfEachFamilyByNumberNotText) {
  // As text GLIBC_2.4 would beat GLIBC_2.17, and GLIBCXX_3.4.9 would beat GLIBCXX_3.4.26; part by
  // part as numbers, 17 is above 4 and 26 above 9. GLIBC_PRIVATE has no number and must neither
  // win nor form a family of its own.
  const auto highest = elf_file::highest_versions(
      {"GLIBC_2.2.5", "GLIBC_2.17", "GLIBC_2.4", "GLIBC_PRIVATE", "GLIBCXX_3.4.9", "GLIBCXX_3.4.26",
       "GLIBCXX_3.4", "CXXABI_1.3.11", "CXXABI_1.3", "GCC_3.0"});
  const std::map<std::string, std::string> expected{{"GLIBC", "GLIBC_2.17"},
                                                    {"GLIBCXX", "GLIBCXX_3.4.26"},
                                                    {"CXXABI", "CXXABI_1.3.11"},
                                                    {"GCC", "GCC_3.0"}};
  EXPECT_EQ(highest, expected);
}

TEST(ElfVersions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Where one version is the beginning of the other, the shorter is the lower: 3.4 comes before
  // 3.4.1.
  for (const Case& c :
       {Case{"GLIBC_2.17", "GLIBC_2.17", 0}, Case{"GLIBC_2.17", "GLIBC_2.2.5", 1},
        Case{"GLIBCXX_3.4", "GLIBCXX_3.4.1", -1}, Case{"GLIBCXX_3.4.26", "GLIBCXX_3.4.29", -1}}) {
    const int got = elf_file::compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so compare_versions may return a number of any size as
    // long as its sign is right.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
