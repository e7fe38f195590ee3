/*
 * Prints the rows that a meter history holds for a time range, as an aligned table, as CSV or as
 * one line of JSON. The command opens the store for reading, asks the view functions for a table
 * or a JSON value, and hands the text to Output, which gathers it and writes it in large pieces.
 * Output has no destructor that writes, so the command has to end with flush(); without it the
 * tail of the text would be lost.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <json/writer.h>

#include "commands/commands.h"
#include "history/history_store.h"
#include "history/history_view.h"
#include "shared/bench_error.h"
#include "shared/record_view.h"

namespace bench_host {

namespace {

// Writes everything to standard output. Throws RuntimeFailure when it cannot
// (a reader that went away, a full disk).
class Output {
 public:
  void write(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushAt) flush();
  }
  // write() may take fewer bytes than it is offered, so done moves on by what was taken and the
  // rest is offered again. A call interrupted by a signal is repeated.
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw RuntimeFailure(std::string("cannot write to standard output: ") +
                             std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  std::string buffer_;
};

// A field with a comma, a quote or a line break is put in quotes and its own quotes are doubled:
// a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Widths count characters, not bytes: UTF-8 continuation bytes take no room.
std::size_t shown_width(const std::string& text) {
  std::size_t shown = 0;
  // The top two bits of a continuation byte are 10, so °C, three bytes long, counts as 2.
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  return shown;
}

std::string pad(const std::string& text, std::size_t width, bool right) {
  const std::size_t shown = shown_width(text);
  if (shown >= width) return text;
  const std::string fill(width - shown, ' ');
  return right ? fill + text : text + fill;
}

void write_table(Output& out, const Table& table, bool csv) {
  if (csv) {
    for (std::size_t i = 0; i < table.header.size(); ++i)
      out.write((i ? "," : "") + csv_field(table.header[i]));
    out.write("\n");
    for (const auto& row : table.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out.write((i ? "," : "") + csv_field(row[i]));
      out.write("\n");
    }
    return;
  }
  // Each column is as wide as its widest cell, header included, so all rows are measured before
  // the first is printed.
  std::vector<std::size_t> widths(table.header.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], shown_width(row[i]));
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The last column is free text: no padding after it.
      const bool last = i + 1 == row.size();
      text += (i ? "  " : "") + (last ? row[i] : pad(row[i], widths[i], table.numeric[i]));
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.write(text + "\n");
  };
  line(table.header);
  for (const auto& row : table.rows) line(row);
}

}  // namespace

int history_command(HistoryOptions options) {
  const TimeRange range = parse_time_range(options.from, options.to);
  HistoryStore store = HistoryStore::open_for_reading(options.history_path);
  const std::optional<std::string> meter = asked_meter(store, options.meter);
  Output out;
  if (options.json) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Fifteen significant digits print 0.1 as 0.1; with 17, the library's default, it would read
    // 0.10000000000000001.
    builder["precision"] = 15;
    out.write(Json::writeString(builder, history_json(store, range, meter)) + "\n");
  } else {
    write_table(out, history_table(store, range, options.show, meter), options.csv);
  }
  out.flush();
  return kExitOk;
}

}  // namespace bench_host
