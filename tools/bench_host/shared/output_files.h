// Files the bench host writes next to files it reads.
#pragma once

#include <string>

namespace bench_host {

// True when `a` and `b` name one existing file, by the same path or another.
bool same_file(const std::string& a, const std::string& b);

// Throws InputError "<output>: <what>" when the output path `output` names the
// file `input` (or is the same path): opening it for writing would destroy it.
void refuse_same_file(const std::string& output, const std::string& input, const std::string& what);

}  // namespace bench_host
