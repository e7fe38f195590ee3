// Reading threshold rule files: INI, or the same sections written as YAML.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include <cstddef>

namespace unidata {

// Rule files larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxRuleFileBytes = 16u * 1024u * 1024u;

// Reads the rule file at `path` into a property tree with one child per
// section and one entry per key, in file order.
//  - A path ending in ".yaml" is read as YAML: a top-level mapping whose
//    "AI" and "ALARM" members are mappings of `key: value text`. Other
//    top-level members are ignored, as other INI sections are, and a
//    section without entries is left out, as the INI reader leaves it out.
//  - Any other path is read with the property tree's INI reader.
// Throws boost::property_tree::ini_parser_error for a bad INI file, and
// std::runtime_error "<path>:<line>: <what>" for a bad YAML file (syntax
// error, a section that is not a mapping, a value that is not text, a key
// given twice). A file that cannot be opened, that is not a regular file (a
// FIFO, a directory, a device) or that is larger than kMaxRuleFileBytes throws
// too, in the form of its reader ("<path>: not a regular file"), without
// blocking and before any parsing.
boost::property_tree::ptree read_rule_file(const std::string& path);

// The rule file's text, already read, parsed as read_rule_file parses the file
// at `path` (which names it in errors and chooses YAML or INI).
boost::property_tree::ptree parse_rule_file(const std::string& path, const std::string& text);

}  // namespace unidata
