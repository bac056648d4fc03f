// quillcast-cli: the interactive console over the quillcast library, and
// its one-shot commands for scripts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "console.h"
#include "dialogues.h"
#include "help.h"
#include "invocation.h"
#include "oneshot.h"
#include "progress.h"
#include "watch.h"

namespace {

// The banner's version line is part of the console's fixed start-up text;
// --version says which build this is.
constexpr const char* kBannerVersion = "v0.0.1";
constexpr const char* kVersion = "v" QUILLCAST_VERSION;

// Each backslash of the drawing is doubled here, so rows that hold some look wider in the source
// than on screen; line up the right edge by the printed width. The two tabs at the end come after
// the last row's line feed, so they stand on the row below the box.
constexpr const char* kBanner =
    "\n"
    "  .--------------------------------------------------.\n"
    "  |                 _  _  _                    _     |\n"
    "  |    __ _  _   _ (_)| || |  ___   __ _  ___ | |_   |\n"
    "  |   / _` || | | || || || | / __| / _` |/ __|| __|  |\n"
    "  |  | (_| || |_| || || || || (__ | (_| |\\__ \\| |_   |\n"
    "  |   \\__, | \\__,_||_||_||_| \\___| \\__,_||___/ \\__|  |  - cli\n"
    "  |      |_|                                         |\n"
    "  '--------------------------------------------------'\n"    "\t\t";

// How the no-node hint says to start a node. Run from the build tree of its
// sources, the program can name the project's own way (scripts/start, by
// the path it has from here); installed or copied anywhere else, there is
// no scripts/ beside it, only what any IPFS installation has.
std::string NodeStartHint() {
  const std::string anywhere = "`ipfs daemon`";
#ifndef QUILLCAST_BINARY_DIR
  return anywhere;
#else
  // The C library's calls, not std::filesystem's: this runs at every start,
  // and should cost no memory worth counting.
  auto real = [](const char* path) -> std::string {
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) return "";
    std::string text(resolved);
    std::free(resolved);
    return text;
  };
  const std::string program = real("/proc/self/exe");
  const std::string build = real(QUILLCAST_BINARY_DIR);
  if (program.empty() || build.empty() || program.rfind(build + "/", 0) != 0) return anywhere;
  const std::string sources = real(QUILLCAST_SOURCE_DIR);
  const std::string start = sources + "/scripts/start";
  if (sources.empty() || ::access(start.c_str(), X_OK) != 0) return anywhere;
  return (real(".") == sources ? std::string("./scripts/start") : start) + " --node, or " + anywhere;
#endif
}

// Reports a refused command line and gives the exit status that main returns for it. Neither fputs
// adds a line feed, so the message and the usage text have to bring their own. main calls this
// only before a command or the menu starts, so no transfer has begun by then.
int Refuse(const UsageError& problem) {
  std::fputs(problem.message.c_str(), stderr);
  std::fputs(problem.usage.c_str(), stderr);
  return 2;
}

// Asks, reads one answer and acts on it, over and over. Its own way out is std::exit(3), for the
// answer 0 or the end of input. That call does not run the destructors of locals here or in main,
// so no clean-up may depend on them.
[[noreturn]] void MenuLoop(const quillcast::Options& options) {
  console::AnswerReader& input = console::Input();
  for (;;) {
    console::Print("\n\t1 - Pad Link to IPFS\n\t2 - IPFS hash to file\n\t0 - Exit cli\noption to select: ");
    bool atEnd = false;
    // The whole trimmed answer has to match: "12" or an empty line ends in "Invalid option", and
    // the menu comes round again.
    std::string answer = console::TrimSpace(input.ReadLine(&atEnd));
    // Nobody is left to answer at the end of input: leave as option 0 does
    // rather than show the menu for ever.
    if (atEnd) answer.assign(1, '0');
    if (answer == "1") {
      console::Print("selected 1 - Pad Link to IPFS\n");
      console::padlinkToIPFS(options);
    } else if (answer == "2") {
      console::Print("selected 2 - IPFS hash to file\n");
      console::hashToFile(options);
    } else if (answer == "0") {
      console::Print("selected 0 - exit cli\n");
      std::exit(3);
    } else {
      console::Print("Invalid option\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Invocation invocation;
  if (auto problem = ReadArguments(std::span<char* const>(argv + 1, argv + argc), invocation)) return Refuse(*problem);
  if (invocation.action == Action::kVersion) {
    std::printf("quillcast-cli (quillcast) %s\n", kVersion);
    return 0;
  }
  if (invocation.action == Action::kHelp) {
    const interface::Command* command = interface::FindCommand(invocation.operand);
    std::string text = *command->word == '\0' ? help::GeneralHelp() : help::CommandHelp(*command);
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  quillcast::Options options;
  if (auto problem = NodeOptions(invocation, options)) return Refuse(*problem);
  std::string warning;
  if (auto problem = PinServiceOptions(invocation, options, warning)) return Refuse(*problem);
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  console::InstallInterruptHandler();
  progress::Decide();
  options.progress = progress::Callback();
  options.nodeStartHint = NodeStartHint();
  options.timeout = invocation.timeout;
  options.cidVersion = invocation.cidVersion;
  if (invocation.action == Action::kAdd) return AddCommand(invocation, options);
  if (invocation.action == Action::kGet) return GetCommand(invocation, options);
  if (invocation.action == Action::kWatch) return WatchCommand(invocation, options);
  if (invocation.action == Action::kPin) return PinCommand(invocation, options);
  if (invocation.action == Action::kPins) return PinsCommand(invocation, options);
  if (invocation.action == Action::kUnpin) return UnpinCommand(invocation, options);
  console::DecideColour();
  console::ColouredLine(console::Colour::kBlue, kBanner);
  console::Print(std::string("\t\t\t\t\t\t\t") + kBannerVersion + "\n");
  console::ColouredLine(console::Colour::kBlue, help::kHomePage);
  console::Print("\n\n\n");
  console::Print("Please select command number");
  MenuLoop(options);
}
