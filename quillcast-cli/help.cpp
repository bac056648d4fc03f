/*
 * Turns the tables of commands and options into the text the program shows about itself.
 * CommandHelp and GeneralHelp assemble whole pages from the usage lines, wrapped prose and one
 * line per option; Lines wraps usage words under their lead, and Wrap does the same for prose.
 * Nothing is printed here: the pages are returned as strings that end in a line feed.
 */
#include "help.h"

#include <algorithm>

namespace help {

const char* const kHomePage = "https://github.com/quillcast/quillcast";

namespace {

using interface::Command;
using interface::Option;

constexpr std::string_view kProgram = "quillcast-cli";
// Where an option's help starts in its line.
constexpr std::size_t kHelpColumn = 25;

// "[--format FORMAT]" and the like, in usage order, then the operand.
std::vector<std::string> UsageWords(const Command& command) {
  // For get this gives "[-o PATH]", "[--timeout SECONDS]" and so on, with "HASH" last. Options
  // without a Take function, --help and --version, are left out.
  std::vector<std::string> words;
  for (const Option* option : interface::OptionsOf(command)) {
    if (option->take == nullptr) continue;
    // The short name where there is one: the usage line is for reading.
    std::string word = option->shortName != 0 ? std::string("[-") + option->shortName : std::string("[") + option->name;
    if (option->value != nullptr) word += std::string(" ") + option->value;
    words.push_back(word + "]");
  }
  if (*command.operand != '\0') words.emplace_back(command.operand);
  return words;
}

// `lead` and then `words`, wrapped below the first word.
std::string Lines(std::string lead, const std::vector<std::string>& words) {
  // The width is read before lead is moved from. The lead must not be empty and should end in a
  // space, which the last pop_back removes when there are no words.
  const std::size_t indent = lead.size();
  std::string out;
  std::string line = std::move(lead);
  bool first = true;
  for (const std::string& word : words) {
    // line already ends in a space, so the sum is the width with the word added; exactly 80 still
    // fits. The first word stays beside the lead even if it is too wide.
    if (!first && line.size() + word.size() > kColumns) {
      line.pop_back();
      out += line + "\n";
      line.assign(indent, ' ');
    }
    line += word + " ";
    first = false;
  }
  line.pop_back();
  return out + line + "\n";
}

std::string OptionLine(const Option& option) {
  std::string line = "  " + Names(option);
  // The help text starts at column 25 if at least two spaces fit before it: "  --pin-token-file
  // FILE" has 23 characters and gets two, "  --api ADDRESS" has 15 and gets ten. A longer start
  // also gets two and pushes its help to the right.
  line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
  return line + option.help + "\n";
}

}  // namespace

std::string Names(const Option& option) {
  std::string names;
  if (option.shortName != 0) names += std::string("-") + option.shortName + ", ";
  names += option.name;
  if (option.value != nullptr) names += std::string(" ") + option.value;
  return names;
}

std::string Wrap(std::string_view text, std::size_t indent) {
  std::string out;
  std::string line(indent, ' ');
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    // The 1 counts the space before the word. A word too long for a line is not split: it stands
    // on its own line and passes kColumns.
    if (line.size() > indent && line.size() + 1 + word.size() > kColumns) {
      out += line + "\n";
      line.assign(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += word;
    at = end + 1;
  }
  return out + line + "\n";
}

std::string Usage(const Command& command) {
  if (*command.word == '\0') return Synopsis();
  return Lines("Usage: " + std::string(kProgram) + " " + command.word + " ", UsageWords(command));
}

std::string Synopsis() {
  const std::string lead = "Usage: ";
  const std::string indent(lead.size(), ' ');
  std::string out;
  for (const Command& command : interface::Commands()) {
    const bool console = *command.word == '\0';
    // The first row carries "Usage: " and later ones as many spaces, so the program names line up.
    std::string start = (out.empty() ? lead : indent) + std::string(kProgram) + " ";
    // The console has no word to ask help for, so its options are spelled out in place of
    // "[OPTIONS]".
    if (console) {
      out += Lines(start, UsageWords(command));
      continue;
    }
    std::string line = start + command.word;
    if (command.options[0] != '\0') line += " [OPTIONS]";
    if (*command.operand != '\0') line += std::string(" ") + command.operand;
    out += line + "\n";
  }
  out += indent + std::string(kProgram) + " -h | --help | -V | --version\n";
  return out;
}

std::string CommandHelp(const Command& command) {
  std::string out = Usage(command) + "\n" + Wrap(command.details, 0) + "\nOptions:\n";
  for (const Option* option : interface::OptionsOf(command)) out += OptionLine(*option);
  return out;
}

std::string GeneralHelp() {
  // The result is dereferenced unchecked, so the command table must keep its row with the empty
  // word.
  const Command& console = *interface::FindCommand("");
  std::string out = Synopsis() + "\nCopies pads between a pad server and IPFS through an IPFS node's HTTP API.\n\n" +
                    Wrap(console.details, 0) + "\nCommands, for scripts (each result alone on standard output, each "
                                              "error\nalone on standard error):\n";
  std::size_t width = 0;
  for (const Command& command : interface::Commands()) width = std::max(width, std::string_view(command.word).size());
  for (const Command& command : interface::Commands()) {
    if (*command.word == '\0') continue;
    std::string word = command.word;
    // width is the longest word of the table, so the subtraction cannot go below zero; with a
    // width of 5, "add" is followed by four spaces.
    out += "  " + word + std::string(width + 2 - word.size(), ' ') + command.summary + "\n";
  }
  out += "\nOptions of the whole program, before the command or among its options\n(where the command takes them):\n";
  for (const Option* option : interface::OptionsOf(console)) out += OptionLine(*option);
  // This part is written by hand and does not pass through Wrap: a changed variable or exit status
  // must be edited here, with its line breaks.
  out +=
      "\nEach command's own options: quillcast-cli help COMMAND, or COMMAND --help.\n"
      "\n"
      "Environment:\n"
      "  QUILLCAST_API       the node's address when --api is not given\n"
      "  QUILLCAST_API_AUTH  the node's credentials when --api-auth is not given\n"
      "  QUILLCAST_GATEWAY   the gateway when --gateway is not given\n"
      "  QUILLCAST_PIN_SERVICE  the pinning service when --pin-service is not given\n"
      "  QUILLCAST_PIN_TOKEN    its access token when --pin-token-file is not given\n"
      "  QUILLCAST_PROGRESS  0 turns off the progress line a long transfer shows on a\n"
      "                      terminal\n"
      "  TERM                colour and the progress line are off when it is \"dumb\"\n"
      "  NO_COLOR            colour is off when it is set and not empty\n"
      "\n"
      "Exit status:\n"
      "  0    the command succeeded, every step of it; help or --version\n"
      "  1    the command failed, or a step of it (the name or the pin, after the\n"
      "       add has succeeded); a pin not done within --timeout; watch could not\n"
      "       write its output\n"
      "  2    a wrong argument, option value, format, address or secret, or a text\n"
      "       that names no content; nothing was sent\n"
      "  3    the menu was left with 0, or standard input ended\n"
      "  130  Ctrl-C\n"
      "  143  SIGTERM ended watch\n"
      "\n"
      "Home page: ";
  return out + kHomePage + "\n";
}

}  // namespace help
