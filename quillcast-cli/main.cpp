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
#include "watch.h"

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
      "Commands, for scripts (each result alone on standard output, each error\n"
      "alone on standard error):\n"
      "  add [--format FORMAT] [--name KEY] PAD-LINK\n"
      "                 publishes the pad's export and prints its hash; FORMAT is\n"
      "                 md (the default), txt, html, pdf or odt. With --name it\n"
      "                 then points the node's name for key KEY at the hash (the\n"
      "                 key made where the node lacks it; \"self\" is the node's\n"
      "                 own) and prints that name, /ipns/<key id>\n"
      "  get HASH       retrieves HASH into gettedPads/ and prints where it went:\n"
      "                 gettedPads/HASH.md; HASH may also be a content path,\n"
      "                 /ipfs/CID/PATH, /ipns/NAME/PATH, ipfs://CID/PATH,\n"
      "                 ipns://NAME/PATH or CID/PATH, stored under its last part\n"
      "  watch [--format FORMAT] [--every SECONDS] [--name KEY] PAD-LINK\n"
      "                 keeps a pad published as it changes: downloads its export\n"
      "                 every SECONDS (60 by default, at least 0.05) and, when it\n"
      "                 differs from what was published last, publishes it as add\n"
      "                 does, name too, and prints \"<UTC time> <hash> [<name>]\";\n"
      "                 a round that fails prints the time and the error on\n"
      "                 standard error, and the next round tries again. Runs until\n"
      "                 Ctrl-C or SIGTERM\n"
      "\n"
      "Options of those commands:\n"
      "  --json         one JSON object per result, on a line of its own: for add\n"
      "                 and watch \"hash\", \"format\", \"pad\", \"file\" (the local\n"
      "                 copy), \"size\" (its bytes), \"name\" once the name points at\n"
      "                 the hash, and for watch \"time\"; for get \"hash\" and \"path\"\n"
      "  --timeout SECONDS\n"
      "                 a transfer not finished in time fails (\"timed out after\n"
      "                 SECONDS s\"), leaving nothing stored; in watch, the round\n"
      "                 fails. 0, the default, sets no limit\n"
      "  --cid-version 0|1\n"
      "                 add and watch: 1 asks the node for a CIDv1 (\"bafy...\"); 0,\n"
      "                 the default, sends the add as without the option\n"
      "\n"
      "Options, before the command or among its options:\n"
      "  --api ADDRESS  the IPFS node's API: /ip4/A/tcp/PORT, /ip6/A/tcp/PORT,\n"
      "                 /dns/HOST/tcp/PORT (or /dns4, /dns6), http://HOST:PORT or\n"
      "                 https://HOST:PORT; /ip4/127.0.0.1/tcp/5001 by default\n"
      "  --api-auth SECRET\n"
      "                 credentials for a node that asks for them, in the node's own\n"
      "                 form basic:USER:PASSWORD or bearer:TOKEN; sent to the node\n"
      "                 only (use https for a node on another machine)\n"
      "  --gateway URL  retrieve through this trustless gateway instead of the node\n"
      "                 (http://HOST[:PORT], https://HOST[:PORT], or a multiaddr such\n"
      "                 as /ip4/127.0.0.1/tcp/8080 with /http, /https or /tls/http\n"
      "                 after it or nothing); every block of its CAR answer is\n"
      "                 checked against the hash, so what is stored is what HASH\n"
      "                 names (an /ipns/ name is refused); '' turns it off\n"
      "  -h, --help     prints this and exits\n"
      "  -V, --version  prints the version and exits\n"
      "\n"
      "Environment:\n"
      "  QUILLCAST_API       the node's address when --api is not given\n"
      "  QUILLCAST_API_AUTH  the node's credentials when --api-auth is not given\n"
      "  QUILLCAST_GATEWAY   the gateway when --gateway is not given\n"
      "  QUILLCAST_PROGRESS  0 turns off the progress line a long transfer shows on a\n"
      "                      terminal\n"
      "  TERM                colour and the progress line are off when it is \"dumb\"\n"
      "\n"
      "Exit status:\n"
      "  0    add or get succeeded, every step of it; --help or --version\n"
      "  1    add or get failed, or a step of it (the name, after the add has\n"
      "       succeeded); watch could not write its output\n"
      "  2    a wrong argument, option value, format, address or secret, or a text\n"
      "       that names no content; nothing was sent\n"
      "  3    the menu was left with 0, or standard input ended\n"
      "  130  Ctrl-C\n"
      "  143  SIGTERM ended watch\n"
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
  std::string warning;
  if (auto problem = PinServiceOptions(invocation, options, warning)) return Refuse(*problem);
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  console::InstallInterruptHandler();
  progress::Decide();
  options.progress = progress::Callback();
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
  console::ColouredLine(console::Colour::kBlue, kHomePage);
  console::Print("\n\n\n");
  console::Print("Please select command number");
  MenuLoop(options);
}
