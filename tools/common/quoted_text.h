// Text from a person's file quoted into a one-line message: a key or value may
// hold line breaks, other control characters, or run on for megabytes.
#pragma once

#include <cstddef>
#include <string>

namespace tool_input {

// The longest stretch of a key or value a message quotes.
inline constexpr std::size_t kLongestQuote = 60;

// `text` with each control character written as an escape (\n, \t, \xHH), so
// that a message holding it stays one line.
std::string one_line(const std::string& text);

// The first kLongestQuote bytes of `text` and "..." when it is longer; the cut
// never falls inside a UTF-8 sequence.
std::string shortened(const std::string& text);

// `text` shortened, made one line and put in double quotes.
std::string quoted(const std::string& text);

}  // namespace tool_input
