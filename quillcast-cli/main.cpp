// quillcast-cli: the interactive console over the quillcast library, and
// its one-shot commands for scripts.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "console.h"
#include "dialogues.h"
#include "invocation.h"
#include "oneshot.h"
#include "progress.h"

namespace {

// The banner's version line is part of the console's fixed start-up text;
// --version says which build this is.
constexpr const char* kBannerVersion = "v0.0.1";
constexpr const char* kVersion = "v" QUILLCAST_VERSION;
constexpr const char* kHomePage = "https://github.com/quillcast/quillcast";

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

void PrintUsage() {
  std::string usage = std::string(kUsage) +
      "\n"
      "Copies pads between a pad server and IPFS through an IPFS node's HTTP API.\n"
      "\n"
      "Without a command it runs the interactive menu:\n"
      "  1  download a pad's export into addedPads/ and add it to IPFS\n"
      "  2  fetch content by IPFS hash into gettedPads/\n"
      "  0  exit (status 3)\n"
      "\n"
      "Commands, for scripts (the result alone on standard output, an error alone\n"
      "on standard error):\n"
      "  add [--format FORMAT] PAD-LINK\n"
      "                 publishes the pad's export and prints its hash; FORMAT is\n"
      "                 md (the default), txt, html, pdf or odt\n"
      "  get HASH       retrieves HASH into gettedPads/HASH.md and prints that path\n"
      "\n"
      "Options, before the command or among its options:\n"
      "  --api ADDRESS  the IPFS node's API: /ip4/A/tcp/PORT, /ip6/A/tcp/PORT,\n"
      "                 /dns/HOST/tcp/PORT (or /dns4, /dns6), http://HOST:PORT or\n"
      "                 https://HOST:PORT; /ip4/127.0.0.1/tcp/5001 by default\n"
      "  --api-auth SECRET\n"
      "                 credentials for a node that asks for them, in the node's own\n"
      "                 form basic:USER:PASSWORD or bearer:TOKEN; sent to the node\n"
      "                 only (use https for a node on another machine)\n"
      "  -h, --help     prints this and exits\n"
      "  -V, --version  prints the version and exits\n"
      "\n"
      "Environment:\n"
      "  QUILLCAST_API       the node's address when --api is not given\n"
      "  QUILLCAST_API_AUTH  the node's credentials when --api-auth is not given\n"
      "  QUILLCAST_PROGRESS  0 turns off the progress line a long transfer shows on a\n"
      "                      terminal\n"
      "  TERM                colour and the progress line are off when it is \"dumb\"\n"
      "\n"
      "Exit status:\n"
      "  0    add or get succeeded; --help or --version\n"
      "  1    add or get failed\n"
      "  2    a wrong argument, format, address or secret; nothing was sent\n"
      "  3    the menu was left with 0, or standard input ended\n"
      "  130  Ctrl-C\n"
      "\n"
      "Home page: ";
  usage += kHomePage;
  usage += "\n";
  std::fputs(usage.c_str(), stdout);
}

int Refuse(const UsageError& problem) {
  std::fputs(problem.message.c_str(), stderr);
  std::fputs(problem.usage.c_str(), stderr);
  return 2;
}

[[noreturn]] void MenuLoop(const quillcast::Options& options) {
  console::AnswerReader& input = console::Input();
  for (;;) {
    console::Print("\n\t1 - Pad Link to IPFS\n\t2 - IPFS hash to file\n\t0 - Exit cli\noption to select: ");
    bool atEnd = false;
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
    PrintUsage();
    return 0;
  }
  quillcast::Options options;
  if (auto problem = NodeOptions(invocation, options)) return Refuse(*problem);
  console::InstallInterruptHandler();
  progress::Decide();
  options.progress = progress::Callback();
  if (invocation.action == Action::kAdd) return AddCommand(invocation.operand, invocation.format, options);
  if (invocation.action == Action::kGet) return GetCommand(invocation.operand, options);
  console::DecideColour();
  console::ColouredLine(console::Colour::kBlue, kBanner);
  console::Print(std::string("\t\t\t\t\t\t\t") + kBannerVersion + "\n");
  console::ColouredLine(console::Colour::kBlue, kHomePage);
  console::Print("\n\n\n");
  console::Print("Please select command number");
  MenuLoop(options);
}
