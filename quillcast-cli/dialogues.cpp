/*
 * Each dialogue asks its questions through the shared Input() reader, runs one library call inside
 * a TransferScope, then prints the error or the result. Failures are only shown; the caller gets
 * nothing back.
 */
#include "dialogues.h"

#include <string>

#include "console.h"
#include "quillcast/quillcast.h"

namespace console {

namespace {

// Typing "txt" and Enter gives "txt"; a bare Enter and ended input both give "", since atEnd is
// not requested.
std::string Ask(const char* prompt) {
  Print(prompt);
  return WithoutLineFeeds(Input().ReadLine());
}

// A refused answer is not asked again: it falls back to "md", as an empty one does silently.
std::string SettleFormat(const std::string& answer) {
  if (answer.empty()) return "md";
  if (quillcast::IsFormat(answer)) return answer;
  Print("\t\twrong format, using md format\n");
  return "md";
}

}  // namespace

void padlinkToIPFS(const quillcast::Options& options) {
  std::string link = Ask("\tEnter the pad link: ");
  Print("\tAvailable formats:\n\t\t- md (by default)\n\t\t- txt\n\t\t- html\n\t\t- pdf\n\t\t- odt\n");
  std::string format = SettleFormat(Ask("\tEnter the pad format: "));
  quillcast::AddResult result;
  {
    // Closed before anything is printed, so Ctrl-C cancels only the Add call.
    TransferScope transfer;
    result = quillcast::Add(link, format, options);
  }
  if (result.error) {
    ColouredLine(Colour::kRed, result.error.message, Source::kPeer);
    return;
  }
  ColouredLine(Colour::kGreen, "\u2714 File added to IPFS network");
  Print("IPFS hash: ");
  ColouredLine(Colour::kBlue, result.hash, Source::kPeer);
}

void hashToFile(const quillcast::Options& options) {
  std::string hash = Ask("\tEnter the IPFS hash: ");
  quillcast::GetResult got;
  {
    // Opened after the question, so Ctrl-C at the prompt still ends the program.
    TransferScope transfer;
    got = quillcast::Get(hash, options);
  }
  if (got.error) {
    ColouredLine(Colour::kRed, got.error.message, Source::kPeer);
    return;
  }
  ColouredLine(Colour::kGreen, "\u2714 File downloaded from IPFS network");
  Print("File stored in: ");
  // Named after what was typed: the user's own words.
  ColouredLine(Colour::kBlue, got.path);
}

}  // namespace console
