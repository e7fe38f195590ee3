// What both programs build from their command-line tables besides --help: the
// manual page, the bash completion script and the did-you-mean suggestions of
// their errors. All three walk the same CLI11 app that parses the arguments,
// so they cannot drift from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli_support {

// The candidate closest to `word` (edit distance, a swap of two neighbours
// counting as one edit, case ignored), or empty when none is close enough to
// be a likely misspelling. A candidate equal to `word` is never suggested.
std::string nearest_name(const std::string& word, const std::vector<std::string>& candidates);

// " (did you mean "x"?)" or empty, for messages.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates);

// A suggestion for the first argument of `args` (argv without the program)
// that `app` does not know: an unknown subcommand or a misspelt option of the
// subcommand given. Empty when there is none.
std::string suggestion(const CLI::App& app, const std::vector<std::string>& args);

struct ManPage {
  std::string version;  // shown in the page's footer
  // Extra sections, in order: title (upper case) and roff body (plain text
  // paragraphs separated by empty lines are fine).
  std::vector<std::pair<std::string, std::string>> sections;
};

// The manual page (section 1, roff) of `app` and its subcommands.
std::string man_page(const CLI::App& app, const ManPage& extras);

// A bash completion script for `app`: subcommands, each one's options, file
// names after options that take a FILE, PATH, DEVICE or SCENARIO, directories
// after a DIR, and the words of `choices` (option name -> words).
std::string bash_completion(const CLI::App& app,
                            const std::map<std::string, std::vector<std::string>>& choices = {});

}  // namespace cli_support
