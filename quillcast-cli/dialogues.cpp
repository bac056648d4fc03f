#include "dialogues.h"

#include <string>

#include "console.h"
#include "quillcast/quillcast.h"

namespace {

std::string Ask(const char* prompt) {
  console::Print(prompt);
  return console::WithoutLineFeeds(console::Input().ReadLine());
}

std::string SettleFormat(const std::string& answer) {
  if (answer.empty()) return "md";
  if (quillcast::IsFormat(answer)) return answer;
  console::Print("\t\twrong format, using md format\n");
  return "md";
}

}  // namespace

void padlinkToIPFS(const quillcast::Options& options) {
  std::string link = Ask("\tEnter the pad link: ");
  console::Print("\tAvailable formats:\n\t\t- md (by default)\n\t\t- txt\n\t\t- html\n\t\t- pdf\n\t\t- odt\n");
  std::string format = SettleFormat(Ask("\tEnter the pad format: "));
  quillcast::AddResult result;
  {
    console::TransferScope transfer;
    result = quillcast::Add(link, format, options);
  }
  if (result.error) {
    console::ColouredLine(console::Colour::kRed, result.error.message, console::Source::kPeer);
    return;
  }
  console::ColouredLine(console::Colour::kGreen, "\u2714 File added to IPFS network");
  console::Print("IPFS hash: ");
  console::ColouredLine(console::Colour::kBlue, result.hash, console::Source::kPeer);
}

void hashToFile(const quillcast::Options& options) {
  std::string hash = Ask("\tEnter the IPFS hash: ");
  std::string name = hash + ".md";
  quillcast::Error err;
  {
    console::TransferScope transfer;
    err = quillcast::Get(hash, name, options);
  }
  if (err) {
    console::ColouredLine(console::Colour::kRed, err.message, console::Source::kPeer);
    return;
  }
  console::ColouredLine(console::Colour::kGreen, "\u2714 File downloaded from IPFS network");
  console::Print("File stored in: ");
  // As typed: the user's own words.
  console::ColouredLine(console::Colour::kBlue, "gettedPads/" + name);
}
