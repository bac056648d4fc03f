// Writes the files made from the table of commands and options
// (interface.h) at build time: the bash, zsh and fish completions, the man
// page with its synopsis, and the table itself as lines for the completion
// test.
//
//   quillcast-shell-files bash|zsh|fish|table OUTPUT
//   quillcast-shell-files man TEMPLATE OUTPUT   (the line "%SYNOPSIS%" replaced)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "help.h"
#include "interface.h"
#include "quillcast/quillcast.h"

namespace {

using interface::Command;
using interface::Complete;
using interface::Option;

// The table's entry with an empty word stands for the command line before any command is given.
// The generators leave it out wherever command names are listed, but still use its options.
bool IsConsole(const Command& command) { return *command.word == '\0'; }

// Format names come from the library's own list, not from the table, so the completions follow the
// formats the library has. The result is separated by spaces, as compgen -W, zsh's "(a b)" and
// fish's -a expect.
std::string Words(const Option& option) {
  if (option.complete != Complete::kFormats) return option.words;
  std::string words;
  for (std::string_view format : quillcast::kFormats) words += (words.empty() ? "" : " ") + std::string(format);
  return words;
}

// Bash() turns the separating spaces into " | " for a case pattern, so a command word must not
// contain a space itself.
std::string CommandWords() {
  std::string words;
  for (const Command& command : interface::Commands()) {
    if (!IsConsole(command)) words += (words.empty() ? "" : " ") + std::string(command.word);
  }
  return words;
}

// Every spelling of the option: "-o" and "--output".
std::vector<std::string> Spellings(const Option& option) {
  // The short spelling, if there is one, comes first and the long one last. The list is never
  // empty, and ZshOption relies on this order and on there being at most two.
  std::vector<std::string> spellings;
  if (option.shortName != 0) spellings.push_back(std::string("-") + option.shortName);
  spellings.emplace_back(option.name);
  return spellings;
}

std::string Replace(std::string text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement may contain what it replaces:
  // with "-" becoming "\-", "a-b" turns into "a\-b" and the next search starts at index 3, past
  // the new hyphen. `what` must not be empty, as an empty text is found at every position and the
  // loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// --- bash ------------------------------------------------------------------

// The options before the command that take a value, as the loop that finds
// the command skips them.
std::string ValuedConsoleSpellings() {
  std::string out;
  // The result of FindCommand("") is dereferenced unchecked, so the table must keep its entry with
  // the empty word. Fish() swaps the " | " between spellings for spaces.
  for (const Option* option : interface::OptionsOf(*interface::FindCommand(""))) {
    if (option->value == nullptr) continue;
    for (const std::string& spelling : Spellings(*option)) out += (out.empty() ? "" : " | ") + spelling;
  }
  return out;
}

// Gives one shell command that fills COMPREPLY with the candidates for the current word. Reading
// them with mapfile -t takes one candidate a line, so a file name with spaces stays whole, and
// "compopt -o filenames" has the shell quote names and mark directories. The ":" for kNothing does
// nothing, leaving COMPREPLY as empty as the script set it.
std::string BashValues(const Option& option) {
  switch (option.complete) {
    case Complete::kWords:
    case Complete::kFormats:
      return "mapfile -t COMPREPLY < <(compgen -W \"" + Words(option) + "\" -- \"$cur\")";
    case Complete::kFiles:
    case Complete::kPaths:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";
    case Complete::kDirectories:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")";
    case Complete::kCommands:
      return "mapfile -t COMPREPLY < <(compgen -W \"" + CommandWords() + "\" -- \"$cur\")";
    case Complete::kNothing:
      break;
  }
  return ":";
}

std::string Bash() {
  std::ostringstream out;
  // The script works in a fixed order: it finds the command, then tries "$command:$prev" for an
  // option's value, then offers options if the word starts with "-", and last the operand. While
  // looking for the command it steps over the word after a valued option, so in "OPTION add get",
  // with a valued OPTION, the command found is get.
  out << "# bash completion for quillcast-cli: its commands, the options of the one\n"
         "# at hand, and their values. Made from the program's table of commands and\n"
         "# options when it is built; pad links and hashes are typed.\n"
         "_quillcast_cli() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "  # \"--format=t\" comes as \"--format\" \"=\" \"t\" (= breaks words).\n"
         "  if [ \"$prev\" = \"=\" ] && ((COMP_CWORD > 1)); then\n"
         "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
         "  elif [ \"$cur\" = \"=\" ]; then\n"
         "    prev=$prev cur=\"\"\n"
         "  fi\n"
         "  local command=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
      << "      " << Replace(CommandWords(), " ", " | ") << ")\n"
      << "        command=${COMP_WORDS[i]}\n"
         "        break\n"
         "        ;;\n"
      << "      " << ValuedConsoleSpellings() << ") ((i++)) ;;\n"
      << "    esac\n"
         "  done\n"
         "  COMPREPLY=()\n"
         "  case $command:$prev in\n";
  std::string valued;
  for (const Option& option : interface::Options()) {
    if (option.value == nullptr) continue;
    std::string patterns;
    for (const Command& command : interface::Commands()) {
      if (!interface::Takes(command, option)) continue;
      for (const std::string& spelling : Spellings(option)) {
        // A pattern is the command's word, a colon and the spelling, as in "get:--output". For the
        // entry without a word it starts with the colon, which is what "$command:$prev" gives
        // while no command has been typed.
        patterns += (patterns.empty() ? "" : " | ") + std::string(command.word) + ":" + spelling;
      }
    }
    // Gathered before the `continue` below, so an option that no command takes is still covered by
    // the catch-all branch.
    for (const std::string& spelling : Spellings(option)) valued += (valued.empty() ? "" : " | ") + ("*:" + spelling);
    if (patterns.empty()) continue;
    out << "    " << patterns << ")\n      " << BashValues(option) << "\n      return 0\n      ;;\n";
  }
  // The value of an option the command does not take: nothing to offer.
  if (!valued.empty()) out << "    " << valued << ") return 0 ;;\n";
  out << "  esac\n"
         "  local words=\"\"\n"
         "  if [[ $cur == -* ]]; then\n"
         "    case $command in\n";
  for (const Command& command : interface::Commands()) {
    std::string words;
    for (const Option* option : interface::OptionsOf(command)) {
      for (const std::string& spelling : Spellings(*option)) words += (words.empty() ? "" : " ") + spelling;
    }
    // The quotes around the word let the entry without a command match an empty $command.
    out << "      \"" << command.word << "\") words=\"" << words << "\" ;;\n";
  }
  out << "    esac\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
         "    return 0\n"
         "  fi\n"
         "  case $command in\n"
      << "    \"\") mapfile -t COMPREPLY < <(compgen -W \"" << CommandWords() << "\" -- \"$cur\") ;;\n";
  for (const Command& command : interface::Commands()) {
    if (IsConsole(command) || command.operandComplete == Complete::kNothing) continue;
    // BashValues reads only the kind and the words of an option, so this one exists just to carry
    // the operand's kind. Its word list is empty, though a kFormats operand would still get the
    // library's formats.
    Option operand{"", 0, "", "", command.operandComplete, "", nullptr};
    out << "    " << command.word << ") " << BashValues(operand) << " ;;\n";
  }
  out << "  esac\n"
         "}\n"
         "complete -F _quillcast_cli quillcast-cli\n";
  return out.str();
}

// --- zsh -------------------------------------------------------------------

// A text inside a single-quoted zsh word.
std::string ZshQuoted(std::string_view text) { return Replace(std::string(text), "'", "'\\''"); }

// A text inside an _arguments option description: its colons and brackets escaped.
std::string ZshArgumentText(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escaping comes before quoting: ZshQuoted adds backslashes of its own, which must not be
    // doubled. "a: it's" first becomes "a\: it's" and then "a\: it'\''s".
    if (c == ':' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return ZshQuoted(out);
}

// Gives the action part of an _arguments specification. "->commands" completes nothing itself but
// sets $state, which the end of the script made by Zsh() acts on. The single space for kNothing
// tells _arguments that an argument belongs here but has no matches to offer.
std::string ZshAction(Complete complete, const std::string& words) {
  switch (complete) {
    case Complete::kWords:
    case Complete::kFormats:
      return "(" + ZshArgumentText(words) + ")";
    case Complete::kFiles:
    case Complete::kPaths:
      return "_files";
    case Complete::kDirectories:
      return "_files -/";
    case Complete::kCommands:
      return "->commands";
    case Complete::kNothing:
      break;
  }
  return " ";
}

std::string ZshOption(const Option& option) {
  std::vector<std::string> spellings = Spellings(option);
  std::string head;
  // The list in parentheses names what is no longer offered once the option is on the line. An
  // option without `take` rules out all other options and arguments; otherwise the two spellings
  // rule out each other. A lone spelling needs no list, since _arguments does not offer an option
  // again by default.
  if (option.take == nullptr) head = "'(- *)'";
  else if (spellings.size() > 1) head = "'(" + spellings[0] + " " + spellings[1] + ")'";
  // The suffix tells _arguments where the value may stand: "=" allows "--name=value" or the next
  // word, "+" allows "-nvalue" or the next word.
  auto spelled = [&option](const std::string& spelling) {
    if (option.value == nullptr) return spelling;
    return spelling + (spelling.starts_with("--") ? "=" : "+");
  };
  std::string names;
  if (spellings.size() > 1) {
    // The braces must stay outside the quotes so that zsh expands them into two specifications,
    // one for each spelling, sharing the same help and value. The quote opened before "[" is
    // closed only by the return statement.
    names = "{" + spelled(spellings[0]) + "," + spelled(spellings[1]) + "}";
  } else {
    names = spelled(spellings[0]);
  }
  std::string argument = head + names + "'[" + ZshArgumentText(option.help) + "]";
  if (option.value != nullptr) {
    argument += ":" + ZshArgumentText(option.value) + ":" + ZshAction(option.complete, Words(option));
  }
  return argument + "'";
}

std::string ZshArguments(const Command& command, const std::string& extra) {
  std::string out = "_arguments";
  // Needed for the "->" states that Zsh() adds for this entry: with -C, _arguments changes
  // curcontext along with $state, and the script declares curcontext local for that reason.
  if (IsConsole(command)) out += " -C";
  for (const Option* option : interface::OptionsOf(command)) out += " \\\n    " + ZshOption(*option);
  if (*command.operand != '\0') {
    std::string name = interface::OperandName(command);
    // "::" marks an operand that may be left out, "1:" a required first one.
    out += " \\\n    '" + std::string(interface::OperandOptional(command) ? "::" : "1:") + ZshArgumentText(name) + ":" +
           ZshAction(command.operandComplete, "") + "'";
  }
  // `extra` ends the shell command: more specifications and a return for the entry without a word,
  // " && ret=0" for a command.
  return out + extra;
}

std::string Zsh() {
  std::ostringstream out;
  out << "#compdef quillcast-cli\n"
         "# zsh completion for quillcast-cli: its commands, the options of the one at\n"
         "# hand, and their values. Made from the program's table of commands and\n"
         "# options when it is built; pad links and hashes are typed.\n"
         "local curcontext=$curcontext state line ret=1\n"
         "typeset -A opt_args\n"
         "local -a commands=(\n";
  for (const Command& command : interface::Commands()) {
    if (IsConsole(command)) continue;
    out << "  '" << command.word << ":" << ZshQuoted(command.summary) << "'\n";
  }
  // "*::argument:->command" narrows $words to the part of the line from the command on, which is
  // why the script can then branch on $words[1]. If this first _arguments call finds matches
  // without setting a state to handle, the script returns 0 at once.
  out << ")\n"
      << ZshArguments(*interface::FindCommand(""), " \\\n    '1:command:->commands' '*::argument:->command' && return 0")
      << "\n"
         "case $state in\n"
         "  command)\n"
         "    curcontext=${curcontext%:*:*}:quillcast-cli-$words[1]:\n"
         "    case $words[1] in\n";
  for (const Command& command : interface::Commands()) {
    if (IsConsole(command)) continue;
    out << "      " << command.word << ")\n        " << ZshArguments(command, " && ret=0") << "\n        ;;\n";
  }
  // The test for the "commands" state comes after the case because a command's own _arguments call
  // may set it too, when its operand completes to command names.
  out << "    esac\n"
         "    ;;\n"
         "esac\n"
         "[[ $state == commands ]] && _describe -t commands command commands && ret=0\n"
         "return ret\n";
  return out.str();
}

// --- fish ------------------------------------------------------------------

std::string FishQuoted(std::string_view text) {
  // Backslashes are doubled first; the other way round, the backslash put before a quote would
  // itself be doubled and the quote would end the string. "it's" gives 'it\'s'.
  return "'" + Replace(Replace(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string Fish() {
  std::ostringstream out;
  // When no command is found the script's helper prints an empty line rather than nothing. The
  // substitution in __quillcast_cli_in then still yields one argument, an empty one, which matches
  // ''; without it, contains would take the first of $argv as the word to look for.
  out << "# fish completion for quillcast-cli: its commands, the options of the one at\n"
         "# hand, and their values. Made from the program's table of commands and\n"
         "# options when it is built; pad links and hashes are typed.\n"
         "complete -c quillcast-cli -f\n"
         "\n"
         "# The command on the line, past the options before it and their values;\n"
         "# nothing before one.\n"
         "function __quillcast_cli_command\n"
         "    set -l skip 0\n"
         "    for token in (commandline -opc)[2..]\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $token\n"
      << "            case " << Replace(ValuedConsoleSpellings(), " | ", " ") << "\n"
      << "                set skip 1\n"
      << "            case " << CommandWords() << "\n"
      << "                echo $token\n"
         "                return\n"
         "        end\n"
         "    end\n"
         "    echo ''\n"
         "end\n"
         "\n"
         "# Whether the command on the line is one of the arguments ('': none).\n"
         "function __quillcast_cli_in\n"
         "    contains -- (__quillcast_cli_command) $argv\n"
         "end\n"
         "\n";
  for (const Command& command : interface::Commands()) {
    if (IsConsole(command)) continue;
    // The '' condition offers command names only until one has been typed.
    out << "complete -c quillcast-cli -n \"__quillcast_cli_in ''\" -a " << command.word << " -d "
        << FishQuoted(command.summary) << "\n";
  }
  for (const Command& command : interface::Commands()) {
    if (command.operandComplete != Complete::kCommands) continue;
    out << "complete -c quillcast-cli -n '__quillcast_cli_in " << command.word << "' -a " << FishQuoted(CommandWords())
        << "\n";
  }
  for (const Option& option : interface::Options()) {
    std::string contexts;
    // Stays true only if all commands take the option, in which case the condition is left out.
    // Otherwise `contexts` lists those that do: taken by the entry without a word and by get, it
    // is " '' get", which is why the condition is put in double quotes.
    bool everywhere = true;
    for (const Command& command : interface::Commands()) {
      if (interface::Takes(command, option)) {
        contexts += std::string(" ") + (IsConsole(command) ? "''" : command.word);
      } else {
        everywhere = false;
      }
    }
    out << "complete -c quillcast-cli";
    if (!everywhere) out << " -n \"__quillcast_cli_in" << contexts << "\"";
    if (option.shortName != 0) out << " -s " << option.shortName;
    // Fish wants the long name without its dashes: "--output" becomes "output". Option names in
    // the table must therefore start with "--".
    out << " -l " << std::string_view(option.name).substr(2);
    if (option.value != nullptr) {
      // The script turns file completion off for the whole program, so files have to be asked for
      // again with -F. -x requires a value and offers no files beside the listed words.
      switch (option.complete) {
        case Complete::kWords:
        case Complete::kFormats:
          out << " -x -a " << FishQuoted(Words(option));
          break;
        case Complete::kFiles:
        case Complete::kPaths:
          out << " -r -F";
          break;
        case Complete::kDirectories:
          out << " -x -a '(__fish_complete_directories)'";
          break;
        case Complete::kCommands:
          out << " -x -a " << FishQuoted(CommandWords());
          break;
        case Complete::kNothing:
          out << " -x";
          break;
      }
    }
    out << " -d " << FishQuoted(option.help) << "\n";
  }
  return out.str();
}

// --- the man page's synopsis -------------------------------------------------

std::string Roff(std::string_view text) { return Replace(std::string(text), "-", "\\-"); }

std::string ManSynopsis() {
  std::ostringstream out;
  // Hyphenation is off for the synopsis, so that names are not broken across lines, and the
  // closing .hy turns it on again.
  out << ".nh\n";
  for (const Command& command : interface::Commands()) {
    out << ".SY quillcast-cli\n";
    if (!IsConsole(command)) out << ".B " << command.word << "\n";
    for (const Option* option : interface::OptionsOf(command)) {
      // Options without `take` are left out of each command's block; the last block, written by
      // hand, shows the help and version options once.
      if (option->take == nullptr) continue;
      out << ".OP " << Roff(option->name);
      if (option->value != nullptr) out << " " << Roff(option->value);
      out << "\n";
    }
    if (*command.operand != '\0') {
      if (interface::OperandOptional(command)) {
        // .RI alternates roman and italic and joins its arguments without spaces, giving upright
        // brackets around an italic name.
        out << ".RI [ " << interface::OperandName(command) << " ]\n";
      } else {
        out << ".I " << command.operand << "\n";
      }
    }
    out << ".YS\n";
  }
  out << ".SY quillcast-cli\n.RB [ \\-h | \\-\\-help | \\-V | \\-\\-version ]\n.YS\n.hy\n";
  return out.str();
}

// --- the table, for the completion test ---------------------------------------

const char* KindName(Complete complete) {
  switch (complete) {
    case Complete::kWords:
    case Complete::kFormats:
      return "words";
    case Complete::kFiles:
      return "files";
    case Complete::kPaths:
      return "paths";
    case Complete::kDirectories:
      return "directories";
    case Complete::kCommands:
      return "commands";
    case Complete::kNothing:
      break;
  }
  return "nothing";
}

// Tab-separated lines: "command WORD OPERAND-KIND", and per command (WORD
// "-" for none) "option WORD NAME SHORT KIND WORDS", KIND "flag" for an
// option without a value.
std::string Table() {
  std::ostringstream out;
  for (const Command& command : interface::Commands()) {
    std::string word = IsConsole(command) ? "-" : command.word;
    out << "command\t" << word << "\t" << KindName(command.operandComplete) << "\n";
    for (const Option* option : interface::OptionsOf(command)) {
      std::string shortName = option->shortName != 0 ? std::string("-") + option->shortName : "-";
      std::string kind = option->value == nullptr ? "flag" : KindName(option->complete);
      // Formats are reported as "words" too, so the column holds the library's format names for
      // them. For the kinds without a list the field is empty but its tab is still written, so
      // each option line has the same number of fields.
      std::string words = kind == "words" ? Words(*option) : kind == "commands" ? CommandWords() : "";
      out << "option\t" << word << "\t" << option->name << "\t" << shortName << "\t" << kind << "\t" << words << "\n";
    }
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  // With no output argument the text goes to standard output. For "man" the second argument is the
  // template, so `output` is set again in that branch.
  const char* output = argc > 2 ? argv[2] : nullptr;
  if (what == "bash") {
    text = Bash();
  } else if (what == "zsh") {
    text = Zsh();
  } else if (what == "fish") {
    text = Fish();
  } else if (what == "table") {
    text = Table();
  } else if (what == "man" && argc == 4) {
    std::ifstream in(argv[2]);
    std::stringstream templated;
    templated << in.rdbuf();
    if (!in) {
      std::cerr << "quillcast-shell-files: cannot read " << argv[2] << "\n";
      return 1;
    }
    // The line feed is part of the search text, so the whole placeholder line goes and the
    // synopsis brings its own line ends. A template without that line passes through unchanged.
    text = Replace(templated.str(), "%SYNOPSIS%\n", ManSynopsis());
    output = argv[3];
  } else {
    std::cerr << "usage: quillcast-shell-files bash|zsh|fish|table [OUTPUT] | man TEMPLATE OUTPUT\n";
    return 2;
  }
  if (output == nullptr) {
    std::cout << text;
    // Flushing before the check brings out a write error that buffering would otherwise hide until
    // after the status is chosen.
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream file(output, std::ios::trunc);
  file << text;
  // Closed before the check for the same reason: text still in the buffer may fail to reach a full
  // disk only now, and a build step must not take a cut-off file for a good one.
  file.close();
  if (!file) {
    std::cerr << "quillcast-shell-files: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
