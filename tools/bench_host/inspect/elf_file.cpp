/*
 * Pulls what a loader needs to know about a shared object, plus its build id, debug link and
 * package note, out of an ELF image in memory. read_elf loads the whole file and hands it to
 * parse_elf, which checks the file header, copies the section headers and passes the interesting
 * sections to the read_* helpers; these fill one ElfInfo between them. The helpers fetch bytes
 * through Reader, or after one of its range checks, so an offset past the end becomes an ElfError
 * that names the file. The version functions at the end work on plain strings and need no file.
 */
#include "elf_file.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace elf_file {

namespace {

// Package metadata note: owner "FDO", this type, a JSON object as description.
constexpr std::uint32_t kPackageNoteType = 0xcafe1a7e;

// Holds references, not copies: the bytes and the name must outlive it. parse_elf keeps to this by
// making it a local over its own arguments.
class Reader {
 public:
  Reader(const std::vector<unsigned char>& bytes, const std::string& name)
      : bytes_(bytes), name_(name) {}

  [[noreturn]] void fail(const std::string& what) const { throw ElfError(name_ + ": " + what); }

  // A T at OFFSET, or an error naming WHAT when the file is too short for it.
  template <typename T>
  T at(std::uint64_t offset, const char* what) const {
    // The offset is compared first so that the subtraction cannot wrap, and nothing is added to an
    // offset taken from the file, since that sum could. In a 100-byte file an 8-byte T at 96
    // fails, because 100 - 96 = 4 is less than 8.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
      fail(std::string("cut short: ") + what + " lies past the end of the file");
    T value;
    // Copied rather than cast, because an offset from the file need not be aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }

  void check_range(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (offset > bytes_.size() || bytes_.size() - offset < size)
      fail(std::string("cut short: ") + what + " lies past the end of the file");
  }

  // The NUL-terminated string at INDEX in the string table SECTION.
  std::string string_at(const Elf64_Shdr& table, std::uint64_t index, const char* what) const {
    // A NOBITS table has a size but no bytes in the file, so its offset must not be followed.
    if (table.sh_type == SHT_NOBITS || index >= table.sh_size)
      fail(std::string("bad string index for ") + what);
    // Checks the whole table, not just the index, because the search for the NUL below may run to
    // the table's end.
    check_range(table.sh_offset, table.sh_size, "a string table");
    const auto* begin = bytes_.data() + table.sh_offset + index;
    const auto* end = bytes_.data() + table.sh_offset + table.sh_size;
    // The search stops at the end of the table, so a string that lacks its NUL is an error instead
    // of running on into the next section.
    const auto* nul = std::find(begin, end, static_cast<unsigned char>(0));
    if (nul == end) fail(std::string("unterminated string for ") + what);
    return std::string(begin, nul);
  }

  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  const std::vector<unsigned char>& bytes_;
  const std::string& name_;
};

std::string hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so the byte 0x3f gives "3f" and a 20-byte build id gives 40 characters.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. The argument is 64 bits wide, so a
// 32-bit note size near its maximum does not wrap to a small number.
std::uint64_t align4(std::uint64_t n) {
  return (n + 3) & ~std::uint64_t{3};
}

void read_notes(const Reader& r, const Elf64_Shdr& section, ElfInfo& info) {
  r.check_range(section.sh_offset, section.sh_size, "a note section");
  std::uint64_t pos = 0;
  // pos never passes sh_size, because a note that would take it there fails below; the subtraction
  // therefore cannot wrap. A tail shorter than a note header is ignored.
  while (section.sh_size - pos >= sizeof(Elf64_Nhdr)) {
    const auto note = r.at<Elf64_Nhdr>(section.sh_offset + pos, "a note");
    const std::uint64_t name_at = pos + sizeof note;
    // Name and description are each padded to 4 bytes, while the header holds their unpadded
    // sizes. With a 12-byte header, a name size of 4 and a description size of 20, the name is at
    // 12, the description at 16 and the next note at 36.
    const std::uint64_t desc_at = name_at + align4(note.n_namesz);
    const std::uint64_t next = desc_at + align4(note.n_descsz);
    if (next > section.sh_size) r.fail("a note runs past the end of its section");
    const auto* base = r.bytes().data() + section.sh_offset;
    // n_namesz counts the closing NUL, which is dropped here: size 4 gives the three letters
    // "GNU". A nameless note gets an empty owner, without the 0 - 1 wrapping.
    const std::string owner(reinterpret_cast<const char*>(base + name_at),
                            note.n_namesz > 0 ? note.n_namesz - 1 : 0);
    const auto* desc = base + desc_at;
    if (owner == "GNU" && note.n_type == NT_GNU_BUILD_ID) {
      info.build_id = hex(desc, note.n_descsz);
    } else if (owner == "FDO" && note.n_type == kPackageNoteType) {
      // The JSON ends at the first NUL, or at the end of the description if there is none, so NUL
      // padding counted in n_descsz stays out of the text.
      const auto* end = std::find(desc, desc + note.n_descsz, static_cast<unsigned char>(0));
      info.package_note.assign(desc, end);
    }
    pos = next;
  }
}

void read_dynsym(const Reader& r, const Elf64_Shdr& symtab, const Elf64_Shdr& strtab,
                 ElfInfo& info) {
  // The loop below steps by sizeof(Elf64_Sym), so another entry size would make it read symbols
  // from the middle of others.
  if (symtab.sh_entsize != sizeof(Elf64_Sym))
    r.fail("the dynamic symbol table has a bad entry size");
  r.check_range(symtab.sh_offset, symtab.sh_size, "the dynamic symbol table");
  for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size; off += sizeof(Elf64_Sym)) {
    const auto sym = r.at<Elf64_Sym>(symtab.sh_offset + off, "a dynamic symbol");
    const int binding = ELF64_ST_BIND(sym.st_info);
    // An undefined symbol is one the file wants from elsewhere, not one it exports.
    if (sym.st_shndx == SHN_UNDEF) continue;
    // Local symbols are dropped: other objects cannot bind to them.
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    info.exports.push_back(r.string_at(strtab, sym.st_name, "a dynamic symbol name"));
  }
  std::sort(info.exports.begin(), info.exports.end());
}

void read_dynamic(const Reader& r, const Elf64_Shdr& dynamic, const Elf64_Shdr& strtab,
                  ElfInfo& info) {
  r.check_range(dynamic.sh_offset, dynamic.sh_size, "the dynamic section");
  // The range check above bounds sh_size by the file size, so off plus an entry cannot overflow. A
  // partial entry at the end is not read.
  for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size;
       off += sizeof(Elf64_Dyn)) {
    const auto entry = r.at<Elf64_Dyn>(dynamic.sh_offset + off, "a dynamic entry");
    // DT_NULL closes the table; the entries after it are spare room and carry no meaning.
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      // NEEDED may occur many times and is collected in order; for the single-valued tags below, a
      // repeated entry replaces the earlier one.
      case DT_NEEDED:
        info.needed.push_back(r.string_at(strtab, entry.d_un.d_val, "a NEEDED entry"));
        break;
      case DT_SONAME:
        info.soname = r.string_at(strtab, entry.d_un.d_val, "the SONAME");
        break;
      case DT_RUNPATH:
        info.runpath = r.string_at(strtab, entry.d_un.d_val, "the RUNPATH");
        break;
      case DT_RPATH:
        info.rpath = r.string_at(strtab, entry.d_un.d_val, "the RPATH");
        break;
      default:
        break;
    }
  }
}

// Walks a chain of version records: each starts with a header whose NEXT
// field is the offset of the next one, zero at the last. COUNT bounds the walk
// so that a loop in a damaged file ends.
template <typename Header, typename Visit>
void walk_chain(const Reader& r, const Elf64_Shdr& section, std::uint64_t count, const char* what,
                Visit visit) {
  r.check_range(section.sh_offset, section.sh_size, what);
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos comes from offsets in the file and may have left the section, so it is tested before the
    // subtraction. Each step adds at most a 32-bit value, so the 64-bit pos cannot wrap.
    if (pos > section.sh_size || section.sh_size - pos < sizeof(Header))
      r.fail(std::string(what) + " runs past the end of its section");
    const auto header = r.at<Header>(section.sh_offset + pos, what);
    visit(header, pos);
    const std::uint64_t next = Header::next(header);
    // A chain may end before COUNT records; that is accepted, not reported as damage.
    if (next == 0) break;
    pos += next;
  }
}

// Wraps the raw record as its single member, so it has the same size and layout and Reader::at can
// fill it straight from the file. next() gives walk_chain one name for a field that is called
// differently in each record type. Adding a member would break the reads.
struct Verneed {
  Elf64_Verneed v;
  static std::uint64_t next(const Verneed& n) { return n.v.vn_next; }
};
struct Vernaux {
  Elf64_Vernaux v;
  static std::uint64_t next(const Vernaux& a) { return a.v.vna_next; }
};
struct Verdef {
  Elf64_Verdef v;
  static std::uint64_t next(const Verdef& d) { return d.v.vd_next; }
};

void read_verneed(const Reader& r, const Elf64_Shdr& section, const Elf64_Shdr& strtab,
                  ElfInfo& info) {
  walk_chain<Verneed>(
      r, section, section.sh_info, "a version need", [&](const Verneed& need, std::uint64_t pos) {
        const std::string file = r.string_at(strtab, need.v.vn_file, "a version need's file");
        // Creates the library's entry even if no versions follow. Two records for the same file
        // add to one list, and the reference stays valid because map nodes do not move.
        auto& versions = info.version_needs[file];
        Elf64_Shdr aux_section = section;
        // vn_aux counts from its own record, so the inner walk gets a copy of the section header
        // that begins there. In a 64-byte section, a need at 0 with vn_aux 16 leaves an inner
        // section of 48 bytes.
        aux_section.sh_offset = section.sh_offset + pos + need.v.vn_aux;
        // Must come before the size is reduced below, which would otherwise wrap to a huge number
        // and disarm the bounds check in walk_chain.
        if (pos + need.v.vn_aux > section.sh_size)
          r.fail("a version need's entries lie outside it");
        aux_section.sh_size = section.sh_size - pos - need.v.vn_aux;
        walk_chain<Vernaux>(
            r, aux_section, need.v.vn_cnt, "a needed version",
            [&](const Vernaux& aux, std::uint64_t) {
              versions.push_back(r.string_at(strtab, aux.v.vna_name, "a needed version's name"));
            });
      });
}

void read_verdef(const Reader& r, const Elf64_Shdr& section, const Elf64_Shdr& strtab,
                 ElfInfo& info) {
  walk_chain<Verdef>(r, section, section.sh_info, "a version definition",
                     [&](const Verdef& def, std::uint64_t pos) {
                       // Without an auxiliary record there is no name to read.
                       if (def.v.vd_cnt == 0) return;
                       if (pos + def.v.vd_aux > section.sh_size ||
                           section.sh_size - pos - def.v.vd_aux < sizeof(Elf64_Verdaux))
                         r.fail("a version definition's name lies outside it");
                       // Only the first auxiliary record is read: it names the version itself,
                       // while later ones name the versions it inherits from.
                       const auto aux = r.at<Elf64_Verdaux>(section.sh_offset + pos + def.v.vd_aux,
                                                            "a version definition's name");
                       info.version_defs.push_back(
                           r.string_at(strtab, aux.vda_name, "a version definition's name"));
                     });
}

}  // namespace

ElfInfo parse_elf(const std::vector<unsigned char>& bytes, const std::string& name) {
  const Reader r(bytes, name);
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    r.fail("not an ELF file");
  // The structures are copied from the file as they lie, without converting class or byte order,
  // so other kinds must be refused before the header is read.
  if (bytes.size() < EI_NIDENT || bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB)
    r.fail("not a 64-bit little-endian ELF file");
  const auto header = r.at<Elf64_Ehdr>(0, "the ELF header");
  if (header.e_shoff == 0 || header.e_shnum == 0) r.fail("has no section headers");
  // The headers are read at a fixed stride of sizeof(Elf64_Shdr), so any other size would misplace
  // all but the first.
  if (header.e_shentsize != sizeof(Elf64_Shdr)) r.fail("has section headers of an unknown size");
  if (header.e_shstrndx >= header.e_shnum) r.fail("has no section name table");
  r.check_range(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                "the section headers");

  std::vector<Elf64_Shdr> sections;
  sections.reserve(header.e_shnum);
  for (std::uint64_t i = 0; i < header.e_shnum; ++i)
    sections.push_back(r.at<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr), "a section"));
  // Returns a reference into sections, which must not grow from here on. The index comes from the
  // file and is checked first.
  auto linked = [&](const Elf64_Shdr& s) -> const Elf64_Shdr& {
    if (s.sh_link >= sections.size()) r.fail("a section links to a section that does not exist");
    return sections[s.sh_link];
  };
  const Elf64_Shdr& names = sections[header.e_shstrndx];

  ElfInfo info;
  info.machine = header.e_machine;
  info.type = header.e_type;
  for (const Elf64_Shdr& s : sections) {
    // Sections kept as headers only (a separate debug file's copies) hold no data.
    if (s.sh_type == SHT_NOBITS) continue;
    switch (s.sh_type) {
      case SHT_DYNSYM:
        read_dynsym(r, s, linked(s), info);
        break;
      case SHT_DYNAMIC:
        read_dynamic(r, s, linked(s), info);
        break;
      case SHT_GNU_verneed:
        read_verneed(r, s, linked(s), info);
        break;
      case SHT_GNU_verdef:
        read_verdef(r, s, linked(s), info);
        break;
      case SHT_NOTE:
        read_notes(r, s, info);
        break;
      case SHT_PROGBITS:
        // The debug link has no section type of its own, so it is found by name. Its content
        // starts with a NUL-terminated file name, which lets the section serve as a string table
        // read at index 0; the checksum after the name is not read.
        if (r.string_at(names, s.sh_name, "a section name") == ".gnu_debuglink")
          info.debuglink = r.string_at(s, 0, "the debug link");
        break;
      default:
        break;
    }
  }
  return info;
}

ElfInfo read_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open: " + std::strerror(errno));
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) throw ElfError(path + ": cannot read");
  return parse_elf(bytes, path);
}

std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_AARCH64:
      return "aarch64";
    case EM_X86_64:
      return "x86_64";
    // EM_RISCV covers 32-bit and 64-bit machines alike; the 64-bit name fits here because
    // parse_elf accepts only 64-bit files.
    case EM_RISCV:
      return "riscv64";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390x";
    default:
      return "machine " + std::to_string(machine);
  }
}

std::string multiarch_triplet(std::uint16_t machine) {
  switch (machine) {
    case EM_AARCH64:
      return "aarch64-linux-gnu";
    case EM_X86_64:
      return "x86_64-linux-gnu";
    case EM_RISCV:
      return "riscv64-linux-gnu";
    // EM_PPC64 is shared by both byte orders. The little-endian triplet matches the files
    // parse_elf accepts.
    case EM_PPC64:
      return "powerpc64le-linux-gnu";
    case EM_S390:
      return "s390x-linux-gnu";
    default:
      return "";
  }
}

namespace {

// "GLIBCXX_3.4.26" -> family "GLIBCXX", numbers {3, 4, 26}; false when the
// part after the last underscore is not a dotted number.
bool split_version(const std::string& version, std::string& family,
                   std::vector<unsigned long>& numbers) {
  const auto underscore = version.rfind('_');
  if (underscore == std::string::npos || underscore + 1 == version.size()) return false;
  // Set before the numbers are checked, so a caller may use family only when the result is true.
  family = version.substr(0, underscore);
  numbers.clear();
  std::string part;
  std::istringstream in(version.substr(underscore + 1));
  while (std::getline(in, part, '.')) {
    // At most nine digits, so std::stoul cannot overflow even where unsigned long has 32 bits. An
    // empty part, as in "2..1", is refused too.
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    numbers.push_back(std::stoul(part));
  }
  return !numbers.empty();
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  std::string family_a, family_b;
  std::vector<unsigned long> na, nb;
  const bool ok_a = split_version(a, family_a, na);
  const bool ok_b = split_version(b, family_b, nb);
  // If either has no dotted number, both are compared as text. Only the sign of the result has a
  // meaning, not its size.
  if (!ok_a || !ok_b) return a.compare(b);
  // Compares number by number: {2, 4} is older than {2, 17}, though as text "2.17" sorts before
  // "2.4". A prefix is older, so 3.4 comes before 3.4.26. The families are not compared.
  if (na < nb) return -1;
  return nb < na ? 1 : 0;
}

std::map<std::string, std::string> highest_versions(const std::vector<std::string>& versions) {
  std::map<std::string, std::string> out;
  for (const auto& version : versions) {
    std::string family;
    std::vector<unsigned long> numbers;
    // Names without a number are skipped, so compare_versions below sees two parsable versions of
    // the same family and does not fall back to text order.
    if (!split_version(version, family, numbers)) continue;
    auto it = out.find(family);
    if (it == out.end())
      out.emplace(family, version);
    else if (compare_versions(version, it->second) > 0)
      it->second = version;
  }
  return out;
}

}  // namespace elf_file
