// What a shared object asks of the system that loads it, read from the file
// alone: its architecture, the symbols it exports, the libraries and symbol
// versions it needs, its run path, build id and embedded package note.
// 64-bit little-endian ELF files (x86-64, AArch64 and the like) only.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf_file {

// The file is not an ELF file this reader understands, or is cut short or
// inconsistent. The message names the file and what is wrong with it.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfInfo {
  std::uint16_t machine = 0;         // e_machine
  std::uint16_t type = 0;            // e_type
  std::vector<std::string> exports;  // defined global and weak dynamic symbols, sorted
  std::vector<std::string> needed;   // DT_NEEDED, in file order
  std::string soname;
  std::string runpath;  // DT_RUNPATH, empty if none
  std::string rpath;    // DT_RPATH, empty if none
  // Symbol versions needed, by library file name (GLIBC_2.17 from libc.so.6).
  std::map<std::string, std::vector<std::string>> version_needs;
  std::vector<std::string> version_defs;  // versions the file itself defines
  std::string build_id;                   // hex, empty if none
  std::string debuglink;                  // file name in .gnu_debuglink, empty if none
  std::string package_note;               // JSON of the .note.package note, empty if none
};

// Reads PATH. Throws ElfError when it is not a 64-bit little-endian ELF file
// with section headers, or when a table points outside the file.
ElfInfo read_elf(const std::string& path);

// Reads an ELF file held in memory; NAME is used in error messages.
ElfInfo parse_elf(const std::vector<unsigned char>& bytes, const std::string& name);

// "aarch64", "x86_64", ... for an e_machine value; "machine N" for others.
std::string machine_name(std::uint16_t machine);

// The multiarch triplet of Debian's library folders for an e_machine value,
// empty when there is none.
std::string multiarch_triplet(std::uint16_t machine);

// The highest version of each family among VERSIONS, keyed by family:
// {"GLIBC": "GLIBC_2.17", "GLIBCXX": "GLIBCXX_3.4.26"}. Versions without a
// dotted number after the family (GLIBC_PRIVATE) are left out.
std::map<std::string, std::string> highest_versions(const std::vector<std::string>& versions);

// Compares two versions of one family by their dotted numbers: negative, zero
// or positive as A is older than, equal to or newer than B.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace elf_file
