// Reading the JSON files the bench host is given: settings and host tables.
#pragma once

#include <string>

#include <json/value.h>

namespace bench_host {

// The JSON object in the file at `path`. Throws InputError naming the file for a
// file that cannot be read, is not a regular file or is larger than 16 MiB; naming the file, line
// and column for text that is not JSON (duplicate keys, a NUL byte and trailing text included), and
// naming the file for a document that is not an object.
Json::Value read_json_object_file(const std::string& path);

// The whole text of the file at `path` (refused as above), or of standard
// input for "-".
std::string read_input_text(const std::string& path);

// The JSON object in `text`, the content of the file `path`; fails as above.
Json::Value parse_json_object(const std::string& text, const std::string& path);

// The first error of a jsoncpp reader report ("* Line 3, Column 5\n  Missing
// ...") as one line "<path>:3:5: Missing ...".
std::string one_line_json_error(const std::string& path, const std::string& report);

}  // namespace bench_host
