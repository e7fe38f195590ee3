/*
 * Makes text of any content and length fit into a one-line message: quoted cuts first and escapes
 * second, so the limit counts original bytes and no escape is cut in half.
 */
#include "quoted_text.h"

#include <cstdio>

namespace tool_input {

std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes from 0x80 up compare as large values and UTF-8 passes through unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::string shortened(const std::string& text) {
  if (text.size() <= kLongestQuote) return text;
  std::size_t cut = kLongestQuote;
  // Back to the start of a character, but no further than a sequence is long.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  return text.substr(0, cut) + "...";
}

std::string quoted(const std::string& text) {
  return "\"" + one_line(shortened(text)) + "\"";
}

}  // namespace tool_input
