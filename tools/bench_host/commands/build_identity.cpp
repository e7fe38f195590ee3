/*
 * Describes the default plug-in for --version from the file alone; the line ends in one of three
 * ways: not found, no build-id, or the identifier.
 */
#include "build_identity.h"

#include <sys/stat.h>

#include <exception>

#include "inspect/elf_file.h"
#include "session/plugin_loader.h"

namespace bench_host {

std::string elf_build_id(const std::string& path) {
  try {
    return elf_file::read_elf(path).build_id;
  } catch (const std::exception&) {
    return {};
  }
}

std::string version_text(const std::string& program, const std::string& version) {
  const std::string plugin = default_plugin_path();
  std::string text = program + " " + version + "\nplug-in: " + plugin;
  struct stat info {};
  // Asked first, because an empty identifier alone could not tell a missing file from one without
  // a build-id.
  if (::stat(plugin.c_str(), &info) != 0) return text + " (not found)";
  const std::string id = elf_build_id(plugin);
  return text + (id.empty() ? " (no build-id)" : ", build-id " + id);
}

}  // namespace bench_host
