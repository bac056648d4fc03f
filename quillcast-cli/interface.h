// The command line's one table: every command and option of quillcast-cli
// with what the parser does with it, what help says of it and how a shell
// completes it. The parser (invocation.cpp), the help (help.cpp), the man
// page's synopsis and the bash, zsh and fish completions (shell_files.cpp,
// run at build time) are all made from it, so they cannot disagree.
#ifndef QUILLCAST_CLI_INTERFACE_H_
#define QUILLCAST_CLI_INTERFACE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "invocation.h"

namespace interface {

// What a shell offers for a value or an operand.
enum class Complete {
  kNothing,      // typed by the user (a pad link, a hash, a secret, a number)
  kWords,        // the words of `words`
  kFormats,      // the formats (quillcast::kFormats)
  kFiles,        // a file name
  kPaths,        // a file or a directory
  kDirectories,  // a directory
  kCommands,     // a command of the table
};

// An option's value refused: `message` as the refusal says it, after
// "quillcast-cli: "; with the usage of the command at hand unless
// `withUsage` is false (the message says enough).
struct Refusal {
  std::string message;
  bool withUsage = true;
};

// Stores an option's value (a flag: an empty text) in `out` once it is
// checked; or says why the value cannot be taken. Each option given again
// replaces what the earlier one stored.
using Take = std::optional<Refusal> (*)(std::string_view value, Invocation& out);

struct Option {
  const char* name;       // "--format"
  char shortName;         // 'o' for "-o", or 0
  const char* value;      // the value's placeholder, "FORMAT"; nullptr for a flag
  const char* help;       // one line of help; with the names, within 80 columns
  Complete complete;      // what a shell offers for the value
  const char* words;      // for Complete::kWords, separated by spaces
  Take take;              // nullptr for --help and --version, which the parser handles
};

struct Command {
  const char* word;       // "add"; "" stands for no command, the interactive console
  Action action;
  const char* operand;    // "PAD-LINK"; "[COMMAND]" when it may be left out; "" for none
  Complete operandComplete;
  const char* summary;    // one line, for the general help and the shells
  const char* options;    // the names of its options, in the order its usage shows them
  const char* details;    // what its help says besides the options (wrapped by help)
};

// The whole table. --help (-h) and --version (-V) stand in every command's
// options without being listed there.
std::span<const Option> Options();
std::span<const Command> Commands();

// The row of an option, by its long name ("--format") or its short one ("-o").
const Option* FindOption(std::string_view name);
// The row of a command, by its word ("" finds the console).
const Command* FindCommand(std::string_view word);
// Whether `command` takes `option` (--help and --version: always).
bool Takes(const Command& command, const Option& option);
// The options of `command` in the order of its usage, --help and --version last.
std::vector<const Option*> OptionsOf(const Command& command);
// Whether the operand may be left out ("[COMMAND]").
bool OperandOptional(const Command& command);
// The operand's name without brackets ("COMMAND").
std::string OperandName(const Command& command);

// An argument as a refusal shows it: between quotes, on one line, and
// terminal-safe, for it may come from a script or a pasted text.
std::string Quoted(std::string_view text);

}  // namespace interface

#endif  // QUILLCAST_CLI_INTERFACE_H_
