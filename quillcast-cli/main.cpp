// quillcast-cli: the interactive console over the quillcast library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "dialogues.h"

namespace {

constexpr const char* kVersion = "v0.0.1";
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
  std::string usage =
      "Usage: quillcast-cli [--help | --version]\n"
      "Copies pads between a pad server and IPFS through the IPFS node on port 5001.\n"
      "Run without arguments for the interactive menu:\n"
      "  1  download a pad's export into addedPads/ and add it to IPFS\n"
      "  2  fetch content by IPFS hash into gettedPads/\n"
      "  0  exit (status 3)\n"
      "\n"
      "Home page: ";
  usage += kHomePage;
  usage += "\n";
  std::fputs(usage.c_str(), stdout);
}

[[noreturn]] void MenuLoop() {
  console::AnswerReader& input = console::Input();
  for (;;) {
    console::Print("\n\t1 - Pad Link to IPFS\n\t2 - IPFS hash to file\n\t0 - Exit cli\noption to select: ");
    bool atEnd = false;
    std::string answer = console::TrimSpace(input.ReadLine(&atEnd));
    // Nobody is left to answer at the end of input: leave as option 0 does
    // rather than show the menu for ever.
    if (atEnd) answer = "0";
    if (answer == "1") {
      console::Print("selected 1 - Pad Link to IPFS\n");
      padlinkToIPFS();
    } else if (answer == "2") {
      console::Print("selected 2 - IPFS hash to file\n");
      hashToFile();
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
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("quillcast-cli (quillcast) %s\n", kVersion);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      PrintUsage();
      return 0;
    }
    std::fprintf(stderr, "quillcast-cli: unknown argument '%s' (try --help)\n", argv[1]);
    return 2;
  }
  console::InstallInterruptHandler();
  console::DecideColour();
  console::ColouredLine(console::Colour::kBlue, kBanner);
  console::Print(std::string("\t\t\t\t\t\t\t") + kVersion + "\n");
  console::ColouredLine(console::Colour::kBlue, kHomePage);
  console::Print("\n\n\n");
  console::Print("Please select command number");
  MenuLoop();
}
