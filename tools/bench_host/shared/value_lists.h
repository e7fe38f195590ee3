// Options that take several values: separated by commas or spaces, in one
// argument or several ("1-3,7", "9600 19200", "none,even").
#pragma once

#include <string>
#include <vector>

namespace bench_host {

// The words of `arguments`, split at commas and white space. Throws
// std::invalid_argument for an empty list or an empty word between commas.
std::vector<std::string> list_words(const std::vector<std::string>& arguments);

// Whole numbers from `low` to `high` and ranges of them ("1-3,7"), each kept
// once, in the order given. Throws std::invalid_argument saying what is wrong.
std::vector<int> number_list(const std::vector<std::string>& arguments, int low, int high);

}  // namespace bench_host
