#include "oneshot.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "console.h"

namespace {

// The exit status says what the help says it does: a wrong argument
// refused before anything was sent, Ctrl-C, or any other failure.
int Failed(const quillcast::Error& error) {
  console::ErrorLine(error.message);
  switch (error.kind) {
    case quillcast::ErrorKind::kInvalidArgument: return 2;
    case quillcast::ErrorKind::kInterrupted: return 130;
    default: return 1;
  }
}

// A result that cannot be written (a full disk behind a redirection) is a
// failure too: the script would otherwise take an empty answer for one.
int Succeeded(std::string_view line, console::Source source) {
  int err = source == console::Source::kPeer ? quillcast::WritePeerText(STDOUT_FILENO, line)
                                              : quillcast::WriteAll(STDOUT_FILENO, line);
  if (err == 0) return 0;
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  console::ErrorLine("writing standard output: " + reason);
  return 1;
}

}  // namespace

int AddCommand(const std::string& padLink, const std::string& format, quillcast::Options options) {
  options.printFailures = false;
  quillcast::AddResult result;
  {
    console::TransferScope transfer;
    result = quillcast::Add(padLink, format, options);
  }
  if (result.error) return Failed(result.error);
  return Succeeded(result.hash + "\n", console::Source::kPeer);
}

int GetCommand(const std::string& hash, quillcast::Options options) {
  options.printFailures = false;
  std::string name = hash + ".md";
  quillcast::Error error;
  {
    console::TransferScope transfer;
    error = quillcast::Get(hash, name, options);
  }
  if (error) return Failed(error);
  // As typed: the user's own words.
  return Succeeded("gettedPads/" + name + "\n", console::Source::kOwn);
}
