/*
 * Reads a plug-in's ELF data and reports its architecture, exports, needed libraries and symbol
 * versions, as text or JSON. With --against it also looks each needed library up below a root
 * folder, much as a loader there would, and compares the versions that library defines with those
 * the plug-in asks for. The command builds the JSON value and the text side by side and prints
 * just one of them, so a new field has to be added to both. Anything the root lacks changes the
 * exit status, and the full report is still printed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "commands/commands.h"
#include "inspect/elf_file.h"
#include "quoted_text.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

using elf_file::ElfInfo;

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// PATH (inside ROOT, starting with '/') as a path on this system, following
// symbolic links with absolute targets inside ROOT rather than out of it.
std::string resolve_in_root(const std::string& root, std::string path) {
  // Each pass follows one link in the last component. With root /srv/r and path /lib/a.so, a link
  // to b.so gives /lib/b.so and a link to /opt/b.so gives /opt/b.so, both looked up below /srv/r.
  // The limit of 40 ends a loop of links; the path reached by then is returned as it is.
  for (int hops = 0; hops < 40; ++hops) {
    const std::string full = root + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return full;
    std::vector<char> target(4096);
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    // readlink() adds no terminating zero, so n is the length. A target that fills the buffer may
    // have been cut short and is not followed.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return full;
    const std::string link(target.data(), static_cast<std::size_t>(n));
    if (link.front() == '/')
      path = link;
    else
      path = path.substr(0, path.rfind('/') + 1) + link;
  }
  return root + path;
}

// What was found for one needed library. Test path first: a library that was not found has no
// missing versions listed either.
struct LibraryCheck {
  std::string name;
  std::string path;  // inside the root; empty when not found
  std::vector<std::string> missing_versions;
  std::string newest_provided;  // of the missing versions' family
};

// Where the dynamic loader of a Debian-like system would find NAME for
// MACHINE, and whether that file defines every version VERSIONS asks for.
LibraryCheck check_library(const std::string& root, std::uint16_t machine, const std::string& name,
                           const std::vector<std::string>& versions) {
  LibraryCheck check{name, {}, {}, {}};
  std::vector<std::string> dirs;
  const std::string triplet = elf_file::multiarch_triplet(machine);
  if (!triplet.empty()) dirs = {"/lib/" + triplet, "/usr/lib/" + triplet};
  for (const char* dir : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) dirs.emplace_back(dir);
  // The first readable ELF file for the right machine decides, even when it lacks versions: later
  // folders are not searched for a better one. A library of another architecture is passed over,
  // so a 32-bit file in /lib does not hide the right one in /usr/lib.
  for (const auto& dir : dirs) {
    const std::string inside = dir + "/" + name;
    const std::string file = resolve_in_root(root, inside);
    if (::access(file.c_str(), R_OK) != 0) continue;
    ElfInfo lib;
    try {
      lib = elf_file::read_elf(file);
    } catch (const elf_file::ElfError&) {
      continue;  // not a library the loader would take either
    }
    if (lib.machine != machine) continue;
    check.path = inside;
    const std::set<std::string> defined(lib.version_defs.begin(), lib.version_defs.end());
    for (const auto& version : versions)
      if (defined.count(version) == 0) check.missing_versions.push_back(version);
    if (!check.missing_versions.empty()) {
      const auto highest = elf_file::highest_versions(lib.version_defs);
      const auto wanted = elf_file::highest_versions(check.missing_versions);
      // Just one family is reported: the first of those with a missing version, and only if the
      // library defines some version of it.
      if (!wanted.empty() && highest.count(wanted.begin()->first))
        check.newest_provided = highest.at(wanted.begin()->first);
    }
    return check;
  }
  return check;
}

// The numbers are the e_type values of the ELF header. A position-independent executable carries 3
// as well and so reads as a shared object. Other values keep their number, such as type 0.
std::string file_type(std::uint16_t type) {
  switch (type) {
    case 1:
      return "relocatable object";
    case 2:
      return "executable";
    case 3:
      return "shared object";
    case 4:
      return "core file";
    default:
      return "type " + std::to_string(type);
  }
}

Json::Value string_array(const std::vector<std::string>& items) {
  Json::Value out(Json::arrayValue);
  for (const auto& item : items) out.append(item);
  return out;
}

// The names a file holds, on one line whatever bytes they hold.
std::string joined(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + tool_input::one_line(item);
  return out;
}

std::string shown(const std::string& text) {
  return text.empty() ? "none" : tool_input::one_line(text);
}

}  // namespace

int inspect_command(InspectOptions options) {
  ElfInfo info;
  try {
    info = elf_file::read_elf(options.plugin_path);
  } catch (const elf_file::ElfError& e) {
    throw InputError(e.what());
  }

  std::vector<std::string> all_versions;
  for (const auto& [file, versions] : info.version_needs)
    all_versions.insert(all_versions.end(), versions.begin(), versions.end());
  const auto highest = elf_file::highest_versions(all_versions);

  // The package note is JSON the build wrote; a damaged one is shown as text.
  Json::Value package;
  if (!info.package_note.empty()) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(info.package_note);
    if (!Json::parseFromStream(builder, in, &package, &errors) || !package.isObject())
      package = Json::Value(info.package_note);
  }
  // The text names the package only when the note gives both name and version as strings, or when
  // the note is not a JSON object and is shown raw. In other cases it stays at none.
  std::string version_text = "none";
  if (package.isObject() && package["name"].isString() && package["version"].isString())
    version_text = package["name"].asString() + " " + package["version"].asString();
  else if (package.isString())
    version_text = package.asString();

  Json::Value out(Json::objectValue);
  out["file"] = options.plugin_path;
  out["architecture"] = elf_file::machine_name(info.machine);
  out["elf_type"] = file_type(info.type);
  out["package"] = package;
  out["build_id"] = info.build_id.empty() ? Json::Value() : Json::Value(info.build_id);
  out["debuglink"] = info.debuglink.empty() ? Json::Value() : Json::Value(info.debuglink);
  out["exports"] = string_array(info.exports);
  out["needed"] = string_array(info.needed);
  out["runpath"] = info.runpath.empty() ? Json::Value() : Json::Value(info.runpath);
  out["rpath"] = info.rpath.empty() ? Json::Value() : Json::Value(info.rpath);
  Json::Value highest_json(Json::objectValue);
  std::vector<std::string> highest_list;
  for (const auto& [family, version] : highest) {
    highest_json[family] = version;
    highest_list.push_back(version);
  }
  out["highest_versions"] = highest_json;
  Json::Value needs(Json::objectValue);
  for (const auto& [file, versions] : info.version_needs) needs[file] = string_array(versions);
  out["version_needs"] = needs;

  std::ostringstream text;
  text << options.plugin_path << "\n"
       << "  architecture  " << elf_file::machine_name(info.machine) << " (" << file_type(info.type)
       << ")\n"
       << "  version       " << shown(version_text) << "\n"
       << "  build id      " << shown(info.build_id) << "\n"
       << "  debug link    " << shown(info.debuglink) << "\n"
       << "  exports       " << joined(info.exports) << "\n"
       << "  needed        " << joined(info.needed) << "\n"
       << "  run path      " << shown(info.runpath + info.rpath) << "\n"
       << "  highest       " << joined(highest_list) << "\n";

  int exit_code = kExitOk;
  if (options.against) {
    std::string root = *options.against;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // This test comes before the root / is turned into an empty string, because stat() fails on an
    // empty path.
    if (!is_dir(root)) throw InputError(root + ": not a directory (--against takes a root folder)");
    // Paths inside the root start with a slash, so / is held as an empty string to give /lib
    // rather than //lib.
    if (root == "/") root.clear();
    Json::Value libraries(Json::arrayValue);
    std::vector<std::string> lacking;
    text << "against " << (root.empty() ? "/" : root) << "\n";
    for (const auto& name : info.needed) {
      // A needed library without version needs gets an empty list: it only has to be there.
      const auto it = info.version_needs.find(name);
      const auto check =
          check_library(root, info.machine, name,
                        it == info.version_needs.end() ? std::vector<std::string>{} : it->second);
      Json::Value entry(Json::objectValue);
      entry["name"] = name;
      entry["path"] = check.path.empty() ? Json::Value() : Json::Value(check.path);
      entry["missing_versions"] = string_array(check.missing_versions);
      libraries.append(entry);
      text << "  " << tool_input::one_line(name) << "  ";
      if (check.path.empty()) {
        text << "MISSING\n";
        lacking.push_back(name);
      } else if (!check.missing_versions.empty()) {
        text << tool_input::one_line(check.path) << ": lacks " << joined(check.missing_versions);
        if (!check.newest_provided.empty())
          text << " (has up to " << tool_input::one_line(check.newest_provided) << ")";
        text << "\n";
        // Each missing version is an entry of its own, library and version, while a missing
        // library is entered by name alone. An empty list therefore means that the root provides
        // everything.
        for (const auto& v : check.missing_versions) lacking.push_back(name + " " + v);
      } else {
        text << tool_input::one_line(check.path) << "\n";
      }
    }
    const bool provided = lacking.empty();
    Json::Value against(Json::objectValue);
    against["root"] = root.empty() ? "/" : root;
    against["libraries"] = libraries;
    against["provides_all"] = provided;
    out["against"] = against;
    if (provided)
      text << "the root provides every library and symbol version the plug-in needs\n";
    else
      text << "the root does not provide: " << joined(lacking) << "\n";
    exit_code = provided ? kExitOk : kExitRuntimeFailure;
  }

  std::string rendered;
  if (options.json) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    rendered = Json::writeString(writer, out) + "\n";
  } else {
    rendered = text.str();
  }
  // The count that fwrite() returns is not looked at, because a failed write sets the error mark
  // of stdout and ferror() still sees it after the flush.
  std::fwrite(rendered.data(), 1, rendered.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw RuntimeFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
  return exit_code;
}

}  // namespace bench_host
