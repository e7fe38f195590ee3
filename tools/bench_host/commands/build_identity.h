// What --version reports about a plug-in file without loading it.
#pragma once

#include <string>

namespace bench_host {

// The GNU build identifier of the ELF file at `path` as lower-case hex, or
// empty when the file has none or is not an ELF file elf_file reads.
// Throws nothing.
std::string elf_build_id(const std::string& path);

// "pmx-host 1.0.0" and a line naming the plug-in that would be loaded by
// default and its build identifier (or why there is none).
std::string version_text(const std::string& program, const std::string& version);

}  // namespace bench_host
