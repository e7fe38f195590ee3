/*
 * Reads the GNU build-id out of an ELF file and puts it into the tool's version text. elf_build_id
 * walks the program headers, then the notes of the PT_NOTE segments, and gives an empty string
 * when it gets no id. version_text words its line about the default plug-in by that result.
 */
#include "build_identity.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "plugin_loader.h"
#include "record_view.h"

namespace bench_host {

namespace {

// The file's program headers and notes, read as the loader would see them.
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Nhdr = ElfW(Nhdr);

template <class T>
bool read_at(std::ifstream& in, std::streamoff offset, T& value) {
  in.seekg(offset);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

// Names and descriptors are padded to four bytes: 5 gives 8, 20 stays 20.
std::size_t aligned4(std::size_t n) {
  return (n + 3) & ~static_cast<std::size_t>(3);
}

}  // namespace

std::string elf_build_id(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Ehdr header{};
  if (!in || !read_at(in, 0, header)) return {};
  // The structs have this process's word size, so a file of the other class would be misread.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_phentsize != sizeof(Phdr))
    return {};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr program{};
    if (!read_at(in, static_cast<std::streamoff>(header.e_phoff + i * sizeof(Phdr)), program))
      return {};
    if (program.p_type != PT_NOTE || program.p_filesz > (1u << 20)) continue;
    std::vector<unsigned char> notes(program.p_filesz);
    in.seekg(static_cast<std::streamoff>(program.p_offset));
    if (!in.read(reinterpret_cast<char*>(notes.data()), static_cast<std::streamsize>(notes.size())))
      return {};
    std::size_t at = 0;
    while (at + sizeof(Nhdr) <= notes.size()) {
      Nhdr note{};
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      // With a 4-byte name and a 20-byte descriptor, the descriptor starts 16 bytes after the
      // note's start and the next note 36 bytes after it.
      const std::size_t desc_at = name_at + aligned4(note.n_namesz);
      const std::size_t next = desc_at + aligned4(note.n_descsz);
      if (next > notes.size() || next <= at) break;
      // The name's size counts its closing NUL, hence 4 for "GNU".
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
        return hex_text(notes.data() + desc_at, note.n_descsz);
      at = next;
    }
  }
  return {};
}

std::string version_text(const std::string& program, const std::string& version) {
  const std::string plugin = default_plugin_path();
  std::string text = program + " " + version + "\nplug-in: " + plugin;
  struct stat info {};
  if (::stat(plugin.c_str(), &info) != 0) return text + " (not found)";
  const std::string id = elf_build_id(plugin);
  return text + (id.empty() ? " (no build-id)" : ", build-id " + id);
}

}  // namespace bench_host
