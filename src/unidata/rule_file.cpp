#include "unidata/rule_file.h"

#include <locale>
#include <set>
#include <stdexcept>

#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>

namespace unidata {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void fail(const std::string& path, const YAML::Mark& mark, const std::string& what) {
  std::string where = path;
  if (mark.line >= 0) where += ":" + std::to_string(mark.line + 1);
  throw std::runtime_error(where + ": " + what);
}

boost::property_tree::ptree read_yaml(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    throw std::runtime_error(path + ": cannot open file");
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
      std::string value;
      if (entry.second.IsScalar()) {
        value = entry.second.Scalar();
      } else if (!entry.second.IsNull()) {
        fail(path, entry.second.Mark(), "the value of " + name + "." + key + " must be text");
      }
      entries.push_back({key, boost::property_tree::ptree(value)});
    }
    // As the INI reader does, a section without entries is left out.
    if (!entries.empty()) tree.push_back({name, std::move(entries)});
  }
  return tree;
}

}  // namespace

boost::property_tree::ptree read_rule_file(const std::string& path) {
  if (ends_with(path, ".yaml")) return read_yaml(path);
  boost::property_tree::ptree tree;
  boost::property_tree::read_ini(path, tree, std::locale());
  return tree;
}

}  // namespace unidata
