/*
 * Turns a path or standard input into a checked JSON object, and failures into InputError messages
 * that lead with the source. read_json_object_file first has read_input_text fetch the whole text
 * under a size limit, then hands it to parse_json_object. That step rules out NUL bytes before the
 * jsoncpp reader runs and checks afterwards that the root is an object. A reader report goes
 * through one_line_json_error, so the user sees one line with path, line and column.
 */
#include "json_file.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "input_file.h"
#include "shared/bench_error.h"

namespace bench_host {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// A report without the expected marker, or with a header that is not in the expected form, is
// passed on trimmed after the path, so no reader message is lost.
std::string one_line_json_error(const std::string& path, const std::string& report) {
  // jsoncpp writes each error as "* Line L, Column C\n  message\n", sometimes
  // followed by "See Line ..., Column ... for detail.".
  const std::string marker = "* Line ";
  const auto start = report.find(marker);
  if (start == std::string::npos) return path + ": " + trim(report);
  std::size_t pos = start + marker.size();
  const auto comma = report.find(", Column ", pos);
  const auto line_end = report.find('\n', pos);
  // The comma must come before the end of the header line; otherwise it belongs to later text and
  // the two numbers would be cut from the wrong place.
  if (comma == std::string::npos || line_end == std::string::npos || comma > line_end)
    return path + ": " + trim(report);
  const std::string line = report.substr(pos, comma - pos);
  const std::string column = report.substr(comma + 9, line_end - comma - 9);
  // Only the first error is kept: its message ends where the next marker starts, or at the end of
  // the report.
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

Json::Value parse_json_object(const std::string& text, const std::string& path) {
  // The reader stops at a NUL byte as at the end of the text, and would take
  // whatever follows for absent.
  const auto nul = text.find('\0');
  if (nul != std::string::npos) {
    // Line and column count from 1. With a newline at index 1 and the NUL at index 4, the line is
    // 2 and the column is 4 - 2 + 1 = 3.
    const auto line =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    const auto line_start = text.rfind('\n', nul);
    const auto column = nul - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    throw InputError(path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                     ": a NUL byte, which JSON text never holds");
  }
  Json::CharReaderBuilder builder;
  // Strict mode makes the reader refuse comments, duplicate keys and text after the document,
  // which its defaults let through.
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
  if (!root.isObject()) throw InputError(path + ": the document must be a JSON object");
  return root;
}

std::string read_input_text(const std::string& path) {
  if (path == "-") {
    std::string text;
    char buffer[65536];
    // The last, short read sets the fail state but still delivers bytes, so gcount decides whether
    // to go on. With 70000 bytes the second read fails with 4464 bytes in the buffer, and they are
    // appended.
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
      // Checked after each chunk, so endless input is refused after at most one chunk beyond the
      // limit.
      if (text.size() > tool_input::kMaxInputBytes)
        throw InputError("standard input: more than " + std::to_string(tool_input::kMaxInputBytes) +
                         " bytes");
    }
    // End of input sets only the eof and fail bits; the bad bit marks a real read error, which
    // must not pass for a short but complete text.
    if (std::cin.bad()) throw InputError("standard input: cannot read");
    return text;
  }
  try {
    return tool_input::read_regular_file(path);
  } catch (const tool_input::FileRefused& e) {
    throw InputError(e.what());
  }
}

Json::Value read_json_object_file(const std::string& path) {
  return parse_json_object(read_input_text(path), path);
}

}  // namespace bench_host
