/*
 * Splits option values into words and, for numbers, expands ranges into a list without repeats.
 * number_list takes its words from list_words, so both follow the same rules for commas and
 * spaces, and both report bad input as std::invalid_argument.
 */
#include "shared/value_lists.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bench_host {

namespace {

bool is_space(char c) {
  // isspace is undefined for a negative char, hence the cast.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A whole number of at most 6 digits, or nothing when `text` is not one.
bool whole_number(const std::string& text, int& value) {
  // The length limit keeps the sum below within an int. Signs are refused as non-digits. After a
  // false return `value` may hold a partial number.
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::vector<std::string> list_words(const std::vector<std::string>& arguments) {
  // Arguments are words too: "--addresses 1, 7" reaches us as "1," and "7".
  std::string text;
  // The space added after each argument ends its last word, so the loop below stores that word and
  // nothing is left over afterwards.
  for (const std::string& argument : arguments) text += argument + ' ';
  std::vector<std::string> words;
  std::string word;
  bool wanted = false;  // after a comma, a word must come
  for (char c : text) {
    if (c == ',' || is_space(c)) {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
        wanted = false;
      }
      if (c == ',') {
        // The word before this comma is already stored. `wanted` still set means two commas in a
        // row, as in "1,,2"; an empty list means a leading comma, as in ",1".
        if (wanted || words.empty()) throw std::invalid_argument("an empty value between commas");
        wanted = true;
      }
    } else {
      word += c;
    }
  }
  if (wanted) throw std::invalid_argument("an empty value after the last comma");
  if (words.empty()) throw std::invalid_argument("no value given");
  return words;
}

std::vector<int> number_list(const std::vector<std::string>& arguments, int low, int high) {
  const std::string bounds = std::to_string(low) + " to " + std::to_string(high);
  std::vector<int> numbers;
  for (const std::string& word : list_words(arguments)) {
    // Splits at the first dash only. "-5" leaves an empty first half and "1-3-5" a second half of
    // "3-5", and whole_number refuses both.
    const auto dash = word.find('-');
    int first = 0;
    int last = 0;
    const bool ok = dash == std::string::npos ? whole_number(word, first)
                                              : whole_number(word.substr(0, dash), first) &&
                                                    whole_number(word.substr(dash + 1), last);
    if (dash == std::string::npos) last = first;
    if (!ok) throw std::invalid_argument(word + " is not a number or a range such as 1-3");
    // Both ends are checked before the range is expanded, so the loop below stays within low to
    // high.
    if (first < low || first > high || last < low || last > high)
      throw std::invalid_argument(word + " is outside " + bounds);
    if (last < first) throw std::invalid_argument(word + ": a range must not run backwards");
    // "3,1-4" gives 3, 1, 2, 4: a number keeps the place where it first came.
    for (int n = first; n <= last; ++n)
      if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
  }
  return numbers;
}

}  // namespace bench_host
