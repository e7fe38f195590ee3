/*
 * Loads a JSON file that must hold an object and turns each refusal into an InputError that starts
 * with the path. read_json_object_file reads the text, parses it strictly and, on a syntax error,
 * has one_line_json_error shrink the parser's report to a single "path:line:column: message" line.
 */
#include "json_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "bench_error.h"

namespace bench_host {

namespace {

std::string read_whole_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw InputError(path + ": cannot read: " + std::strerror(errno));
  // Tested here because opening a directory for reading can succeed on Linux and fail only at the
  // first read.
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": cannot read: it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw InputError(path + ": cannot read: " + std::strerror(errno));
  return text.str();
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep; the substr below relies on there
  // being one.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string one_line_json_error(const std::string& path, const std::string& report) {
  // jsoncpp writes each error as "* Line L, Column C\n  message\n", sometimes
  // followed by "See Line ..., Column ... for detail.".
  const std::string marker = "* Line ";
  const auto start = report.find(marker);
  if (start == std::string::npos) return path + ": " + trim(report);
  std::size_t pos = start + marker.size();
  const auto comma = report.find(", Column ", pos);
  const auto line_end = report.find('\n', pos);
  // A comma beyond the line end belongs to later text, and the length computed for the column
  // would wrap.
  if (comma == std::string::npos || line_end == std::string::npos || comma > line_end)
    return path + ": " + trim(report);
  const std::string line = report.substr(pos, comma - pos);
  // 9 is the length of ", Column ". In the example above the comma is at 8 and the line end at 18,
  // which leaves 18 - 8 - 9 = 1 character, "5".
  const std::string column = report.substr(comma + 9, line_end - comma - 9);
  const auto next = report.find(marker, line_end);
  std::string message = report.substr(
      line_end + 1, next == std::string::npos ? std::string::npos : next - line_end - 1);
  // The message may run over several indented lines.
  std::string flat;
  std::istringstream lines(message);
  for (std::string part; std::getline(lines, part);) {
    part = trim(part);
    if (part.empty()) continue;
    if (!flat.empty()) flat += ' ';
    flat += part;
  }
  return path + ":" + trim(line) + ":" + trim(column) + ": " + flat;
}

Json::Value read_json_object_file(const std::string& path) {
  const std::string text = read_whole_file(path);
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments and duplicate keys, among other things.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string report;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &report);
  } catch (const Json::Exception& e) {
    // The reader throws instead of reporting for some inputs, such as nesting
    // deeper than its limit.
    throw InputError(path + ": invalid JSON: " + e.what());
  }
  if (!parsed) throw InputError(one_line_json_error(path, report));
  // Strict parsing still accepts an array at the top, so the type needs its own check.
  if (!root.isObject()) throw InputError(path + ": the document must be a JSON object");
  return root;
}

}  // namespace bench_host
