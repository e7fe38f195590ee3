/*
 * Reads a rule file whole into memory under a size limit, then parses it as YAML or INI into the
 * same two-level property tree. The path's suffix chooses both the parser and the type of
 * exception thrown. read_regular_file reports a problem as text and throws none of its own, so
 * that read_rule_file can wrap it in the form that suits the suffix.
 */
#include "unidata/rule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>

namespace unidata {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void fail(const std::string& path, const YAML::Mark& mark, const std::string& what) {
  std::string where = path;
  if (mark.line >= 0) where += ":" + std::to_string(mark.line + 1);
  throw std::runtime_error(where + ": " + what);
}

// Why a rule file cannot be taken, or nothing when its bytes are in `text`.
// Only a regular file is read: it is opened without blocking (a FIFO would
// hold the settings step forever) and checked after opening, and it is
// refused before parsing when larger than kMaxRuleFileBytes.
std::string read_regular_file(const std::string& path, std::string& text) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor from passing to a program started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string("cannot open file: ") + std::strerror(errno);
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asking the descriptor, not the path, makes sure the file checked is the file read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::string("cannot open file: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const std::string too_big =
      "larger than " + std::to_string(kMaxRuleFileBytes / (1024 * 1024)) + " MiB";
  if (info.st_size > static_cast<off_t>(kMaxRuleFileBytes)) return too_big;
  text.assign(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // A read into a full buffer would ask for 0 bytes and look like the end of the file. A
    // 100-byte file fills its buffer, grows it to 4196, and ends when the next read returns 0.
    if (filled == text.size()) {
      // The file may have grown since fstat.
      if (text.size() > kMaxRuleFileBytes) return too_big;
      text.resize(text.size() + 4096);
    }
    const ssize_t n = ::read(fd, &text[filled], text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read file: ") + std::strerror(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The check in the loop sees only full buffers; this one catches a file that ended partway
  // through the last 4096 bytes added.
  if (filled > kMaxRuleFileBytes) return too_big;
  text.resize(filled);
  return {};
}

boost::property_tree::ptree read_yaml(const std::string& path, const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    fail(path, e.mark, e.msg);
  }

  boost::property_tree::ptree tree;
  if (root.IsNull()) return tree;
  if (!root.IsMap()) fail(path, root.Mark(), "the top level must be a mapping of sections");

  std::set<std::string> seen;
  for (const auto& section : root) {
    if (!section.first.IsScalar()) fail(path, section.first.Mark(), "a section name must be text");
    const std::string name = section.first.Scalar();
    if (name != "AI" && name != "ALARM") continue;
    // The name is recorded before the body is looked at, so a second "AI:" is refused even when
    // the first was empty.
    if (!seen.insert(name).second) {
      fail(path, section.first.Mark(), "section " + name + " is given twice");
    }
    const YAML::Node& body = section.second;
    if (body.IsNull()) continue;
    if (!body.IsMap())
      fail(path, body.Mark(), "section " + name + " must be a mapping of key: value");
    boost::property_tree::ptree entries;
    for (const auto& entry : body) {
      if (!entry.first.IsScalar()) fail(path, entry.first.Mark(), "a key must be text");
      const std::string key = entry.first.Scalar();
      if (entries.find(key) != entries.not_found()) {
        fail(path, entry.first.Mark(), "duplicate key " + key + " in section " + name);
      }
      // A key written without a value is null in YAML and is stored with empty text.
      std::string value;
      if (entry.second.IsScalar()) {
        value = entry.second.Scalar();
      } else if (!entry.second.IsNull()) {
        fail(path, entry.second.Mark(), "the value of " + name + "." + key + " must be text");
      }
      // push_back keeps file order and takes the key as it stands, where put() would split "a.b"
      // at the dot into nested nodes.
      entries.push_back({key, boost::property_tree::ptree(value)});
    }
    // As the INI reader does, a section without entries is left out.
    if (!entries.empty()) tree.push_back({name, std::move(entries)});
  }
  return tree;
}

}  // namespace

boost::property_tree::ptree read_rule_file(const std::string& path) {
  const bool yaml = ends_with(path, ".yaml");
  std::string text;
  const std::string problem = read_regular_file(path, text);
  if (!problem.empty()) {
    if (yaml) throw std::runtime_error(path + ": " + problem);
    throw boost::property_tree::ini_parser_error(problem, path, 0);
  }
  return parse_rule_file(path, text);
}

boost::property_tree::ptree parse_rule_file(const std::string& path, const std::string& text) {
  if (ends_with(path, ".yaml")) return read_yaml(path, text);
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  in.imbue(std::locale());
  try {
    boost::property_tree::read_ini(in, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    // The stream carries no file name, so the error is built again with the path, keeping its
    // message and line.
    throw boost::property_tree::ini_parser_error(e.message(), path, e.line());
  }
  return tree;
}

}  // namespace unidata
