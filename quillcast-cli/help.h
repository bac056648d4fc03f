// What quillcast-cli says of itself: the usage lines, the help of each
// command and the general help, all made from the table (interface.h) and
// all within 80 columns.
#ifndef QUILLCAST_CLI_HELP_H_
#define QUILLCAST_CLI_HELP_H_

#include <string>

#include "interface.h"

namespace help {

extern const char* const kHomePage;

// The widest line help prints.
inline constexpr std::size_t kColumns = 80;

// The usage of `command`: "Usage: quillcast-cli add [--format FORMAT] ...
// PAD-LINK" and a line feed, wrapped below its first option. For the
// console, the synopsis.
std::string Usage(const interface::Command& command);

// One line per way of calling the program, commands with "[OPTIONS]".
std::string Synopsis();

// The usage of `command`, what it does, and each of its options on a line.
std::string CommandHelp(const interface::Command& command);

// The synopsis, the commands, the options of the whole program, the
// environment and the exit status: what --help and `help` print.
std::string GeneralHelp();

// `text` in lines of at most kColumns, each starting with `indent` spaces,
// broken at spaces.
std::string Wrap(std::string_view text, std::size_t indent);

// The names of `option` as help and the man page show them: "-o, --output
// PATH", "--json".
std::string Names(const interface::Option& option);

}  // namespace help

#endif  // QUILLCAST_CLI_HELP_H_
