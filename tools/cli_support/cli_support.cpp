/*
 * Derives texts from a CLI11 app's own tables: a spelling suggestion, a roff manual page and a
 * bash completion script. The small helpers at the top decide what counts as a visible option, a
 * positional or a subcommand, and the public generators go through them, so an entry hidden by its
 * empty group is left out of all outputs alike. Suggestions rest on nearest_name, which compares
 * lower-cased words by edit distance. The two longer texts are written to a string stream in
 * output order, and nothing here changes the app or keeps state between calls.
 */
#include "cli_support.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace cli_support {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Optimal string alignment distance.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so row and
  // column 0 are plain insertions or deletions and the answer is the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit: "ab" against "ba" takes d[0][0] + 1 = 1 where two
      // substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool hidden(const CLI::Option* option) {
  return option->get_group().empty();
}

// Only options with a long name, as callers rely on get_lnames().front() existing. An option with
// just a short name is in neither this list nor positionals.
std::vector<const CLI::Option*> visible_options(const CLI::App& app) {
  std::vector<const CLI::Option*> found;
  for (const CLI::Option* option : app.get_options())
    if (!hidden(option) && !option->get_lnames().empty()) found.push_back(option);
  return found;
}

// The arguments a command takes by place, in order (a history FILE, a PLUGIN).
std::vector<const CLI::Option*> positionals(const CLI::App& app) {
  std::vector<const CLI::Option*> found;
  for (const CLI::Option* option : app.get_options())
    if (!hidden(option) && option->get_lnames().empty() && option->get_snames().empty())
      found.push_back(option);
  return found;
}

// The value word of an option as its table names it (FILE, N, TIME), without
// the validators' descriptions CLI11 appends ("N:UINT in [0 - 4294967295]").
std::string value_word(const CLI::Option* option) {
  const std::string type = option->get_type_name();
  return type.substr(0, type.find(':'));
}

bool takes_file(const std::string& word) {
  for (const char* kind : {"FILE", "PATH", "DEVICE", "SCENARIO"})
    if (word.find(kind) != std::string::npos) return true;
  return false;
}

// Passing a filter makes CLI11 search all defined subcommands; without one it returns those
// parsed.
std::vector<const CLI::App*> subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

std::vector<std::string> option_words(const CLI::App& app) {
  std::vector<std::string> words;
  for (const CLI::Option* option : visible_options(app))
    for (const std::string& name : option->get_lnames()) words.push_back("--" + name);
  return words;
}

// Text for roff: backslashes escaped, hyphens made plain minus signs, and a
// line that would start with a control character protected.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // The zero-width \& goes before the dot or quote, which roff would otherwise read as the start
    // of a request and swallow the line.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string option_synopsis(const CLI::Option* option) {
  std::string text = "\\fB" + roff("--" + option->get_lnames().front()) + "\\fR";
  const std::string type = value_word(option);
  // A flag expects no value, so its maximum is 0 and no value word follows it.
  if (option->get_expected_max() > 0 && !type.empty()) text += " \\fI" + roff(type) + "\\fR";
  if (option->get_items_expected_max() > 1) text += " ...";
  return text;
}

std::string positional_name(const CLI::Option* option) {
  return "\\fI" + roff(option->get_name(true)) + "\\fR";
}

void write_options(std::ostringstream& out, const CLI::App& app) {
  std::vector<const CLI::Option*> listed = positionals(app);
  const std::vector<const CLI::Option*> named = visible_options(app);
  listed.insert(listed.end(), named.begin(), named.end());
  for (const CLI::Option* option : listed) {
    const bool by_place = option->get_lnames().empty();
    out << ".TP\n" << (by_place ? positional_name(option) : option_synopsis(option)) << "\n";
    std::string description = option->get_description();
    if (option->get_required())
      description += description.back() == '.' ? " Required." : ". Required.";
    out << roff(description) << "\n";
  }
}

// "--help" and the options of `app` after `first`, each word once: CLI11
// lists its own --help among the options.
std::string word_list(const CLI::App& app, std::vector<std::string> first) {
  std::vector<std::string> words = std::move(first);
  words.push_back("--help");
  for (const std::string& w : option_words(app))
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Shell function names allow few characters, so others become underscores: "my-tool" gives
// "_my_tool".
std::string function_name(const std::string& program) {
  std::string name = "_";
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

std::string nearest_name(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string key = lower(word);
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    if (candidate == word) continue;
    const std::size_t distance = edit_distance(key, lower(candidate));
    // Short names tolerate one edit, longer ones a third of their length.
    const std::size_t allowed =
        std::max<std::size_t>(1, std::min(key.size(), candidate.size()) / 3);
    // For a key of 9 and a candidate of 12 characters 3 edits pass, for lengths of 5 and 6 only 1.
    if (distance > allowed) continue;
    // Strictly less, so the earlier candidate wins a tie.
    if (best.empty() || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string nearest = nearest_name(word, candidates);
  return nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)";
}

std::string suggestion(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* command = &app;
  std::vector<std::string> command_names;
  for (const CLI::App* sub : subcommands(app)) command_names.push_back(sub->get_name());
  // An app without subcommands has no command to look for, so plain words are skipped from the
  // start.
  bool command_seen = command_names.empty();
  for (const std::string& arg : args) {
    if (arg.rfind("--", 0) == 0) {
      // The value is cut off first: "--prot=x" is compared as "--prot".
      const std::string name = arg.substr(0, arg.find('='));
      std::vector<std::string> known = option_words(*command);
      // The app's own options are known after a subcommand too, and are offered as corrections
      // there.
      for (const CLI::Option* option : visible_options(app))
        for (const std::string& n : option->get_lnames()) known.push_back("--" + n);
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      const std::string nearest = nearest_name(name, known);
      if (!nearest.empty()) return name + ": did you mean " + nearest + "?";
      continue;
    }
    // Once the command is known, a plain word may be a positional or an option's value, so it is
    // not judged; short options are passed over in any case.
    if (command_seen || arg.empty() || arg[0] == '-') continue;
    const auto found = std::find(command_names.begin(), command_names.end(), arg);
    if (found != command_names.end()) {
      // Options that follow are checked against this subcommand's table as well; those before it
      // were checked against the app's alone.
      command = app.get_subcommand(arg);
      command_seen = true;
      continue;
    }
    const std::string nearest = nearest_name(arg, command_names);
    if (!nearest.empty()) return arg + ": did you mean " + nearest + "?";
    // With the command unrecognised there is no telling whose options come next, so the search
    // stops here.
    return {};
  }
  return {};
}

std::string man_page(const CLI::App& app, const ManPage& extras) {
  std::ostringstream out;
  std::string title = app.get_name();
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // .TH takes title, section, date, footer text and manual name; the date is left empty, so the
  // output depends only on the app and the extras.
  out << ".TH " << roff(title) << " 1 \"\" \"" << roff(extras.version) << "\" \"User Commands\"\n";
  out << ".SH NAME\n" << roff(app.get_name()) << " \\- " << roff(app.get_description()) << "\n";
  const std::vector<const CLI::App*> commands = subcommands(app);
  out << ".SH SYNOPSIS\n.B " << roff(app.get_name()) << "\n";
  if (!commands.empty()) {
    out << "\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n";
  } else {
    out << "[\\fIOPTIONS\\fR]\n";
  }
  const std::vector<const CLI::Option*> own = visible_options(app);
  if (!own.empty()) {
    out << ".SH OPTIONS\n";
    write_options(out, app);
  }
  if (!commands.empty()) {
    out << ".SH COMMANDS\n";
    for (const CLI::App* command : commands) {
      out << ".SS " << roff(app.get_name() + " " + command->get_name());
      for (const CLI::Option* argument : positionals(*command))
        out << " " << (argument->get_required() ? "" : "[") << positional_name(argument)
            << (argument->get_required() ? "" : "]");
      out << "\n" << roff(command->get_description()) << "\n";
      write_options(out, *command);
    }
  }
  for (const auto& [heading, body] : extras.sections) {
    out << ".SH " << roff(heading) << "\n";
    // Lines are escaped one by one, so markup in a body prints literally; an empty line becomes a
    // paragraph break.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);)
      out << (line.empty() ? std::string(".PP") : roff(line)) << "\n";
  }
  return out.str();
}

std::string bash_completion(const CLI::App& app,
                            const std::map<std::string, std::vector<std::string>>& choices) {
  const std::string fn = function_name(app.get_name());
  std::vector<const CLI::App*> commands = subcommands(app);
  std::ostringstream out;
  out << "# bash completion for " << app.get_name() << "; generated from its option tables.\n"
      << fn << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local command= word\n";
  std::string names;
  for (const CLI::App* command : commands)
    names += (names.empty() ? "" : "|") + command->get_name();
  if (!commands.empty()) {
    // Looks only at words between the program and the cursor, and stops at the first command name,
    // so a later argument of the same spelling cannot replace it.
    out << "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
        << "    case $word in " << names << ") command=$word; break ;; esac\n"
        << "  done\n";
  }
  // What follows an option that takes a value.
  std::vector<const CLI::App*> all = commands;
  all.push_back(&app);
  std::map<std::string, std::string> value_kind;
  for (const CLI::App* command : all) {
    for (const CLI::Option* option : visible_options(*command)) {
      if (option->get_expected_max() == 0) continue;
      const std::string name = "--" + option->get_lnames().front();
      const std::string type = value_word(option);
      std::string action;
      // A word list given by the caller wins over the value word; DIR is tested before the file
      // kinds, and a value of no known kind offers nothing rather than option names.
      const auto listed = choices.find(name);
      if (listed != choices.end()) {
        std::string words;
        for (const std::string& w : listed->second) words += (words.empty() ? "" : " ") + w;
        action = "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
      } else if (type.find("DIR") != std::string::npos) {
        action = "COMPREPLY=($(compgen -d -- \"$cur\"))";
      } else if (takes_file(type)) {
        action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
      } else {
        action = "COMPREPLY=()";
      }
      // Keyed by the option alone, since the script's first case looks just at the previous word.
      // Commands sharing an option name thus share one action, the last one stored, which is the
      // app's own if it has that option.
      value_kind[name] = action;
    }
  }
  // An option with a value list takes several words: keep offering them.
  out << "  case $prev in\n";
  // The return matters: without it the command case below would overwrite COMPREPLY.
  for (const auto& [name, action] : value_kind)
    out << "    " << name << ") " << action << "; return ;;\n";
  out << "  esac\n";
  out << "  case $command in\n";
  for (const CLI::App* command : commands) {
    // A command that takes a file by place offers file names for a word that
    // is not an option.
    bool file_by_place = false;
    // Both the value word and the positional's name are tried, as either may hold a word like
    // FILE.
    for (const CLI::Option* argument : positionals(*command))
      file_by_place =
          file_by_place || takes_file(value_word(argument)) || takes_file(argument->get_name(true));
    out << "    " << command->get_name() << ") ";
    if (file_by_place)
      out << "if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -- \"$cur\")); return; fi; ";
    out << "COMPREPLY=($(compgen -W \"" << word_list(*command, {}) << "\" -- \"$cur\")) ;;\n";
  }
  std::vector<std::string> top;
  for (const CLI::App* command : commands) top.push_back(command->get_name());
  // Reached while no command word stands before the cursor, so command names are offered along
  // with the app's options.
  out << "    *) COMPREPLY=($(compgen -W \"" << word_list(app, top) << "\" -- \"$cur\")) ;;\n"
      << "  esac\n"
      << "}\n"
      << "complete -o filenames -F " << fn << " " << app.get_name() << "\n";
  return out.str();
}

}  // namespace cli_support
