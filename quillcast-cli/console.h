// What the console says and how it reads answers.
#ifndef QUILLCAST_CLI_CONSOLE_H_
#define QUILLCAST_CLI_CONSOLE_H_

#include <string>
#include <string_view>

namespace console {

enum class Colour { kBlue = 34, kGreen = 32, kRed = 31 };

// What a terminal is used for beyond plain text.
enum class TerminalUse {
  kColour,        // colour sequences around a line
  kProgressLine,  // a status line redrawn in place
};

// Whether descriptor `fd` is a terminal that may be used so. Both need a
// terminal and a TERM that is not exactly "dumb" (an unset or empty TERM
// does not count as dumb for colour); colour also needs NO_COLOR unset or
// empty; a progress line moves the cursor, so it also needs TERM set and not
// empty, and QUILLCAST_PROGRESS not "0".
bool TerminalAllows(int fd, TerminalUse use);

// Decides once whether the console's own output is in colour:
// TerminalAllows(standard output, kColour). Call before anything is
// printed.
void DecideColour();

// The control sequences quillcast writes, in one place: Select Graphic
// Rendition for a colour and its reset, erasing to the end of the line, and
// moving the cursor.
namespace sequence {
std::string Colour(Colour colour);
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kEraseToEnd = "\x1b[K";
inline constexpr std::string_view kUp = "\x1b[A";
std::string Right(int columns);
}  // namespace sequence

// Ctrl-C while a TransferScope is alive cancels the transfer (it fails with
// "interrupted"); anywhere else it ends the program the usual way, which
// the shell reports as status 130.
void InstallInterruptHandler();

// SIGTERM as Ctrl-C: it cancels a transfer while a TransferScope is alive
// and ends the program the usual way anywhere else (status 143). Left
// alone when whoever started the program had it ignored.
void InstallTerminationHandler();

// The signal that cancelled the transfer of the latest TransferScope, or 0
// when none did. A caller that is to end where the signal came, rather than
// report the cancelled transfer, ends with EndBySignal(CancellingSignal()).
int CancellingSignal();

// Ends the program as signal `sig` would have, had it not been caught, so
// that whoever started it sees the signal (status 128 + sig).
[[noreturn]] void EndBySignal(int sig);

// While one lives, Ctrl-C cancels the transfer; it starts with no interrupt
// pending, so make it before Add or Get.
class TransferScope {
 public:
  TransferScope();
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
};

// Writes `text` to standard output at once, unbuffered.
void Print(std::string_view text);

// Whose words a text holds: the console's own (and what the user typed),
// written as they are, or a peer's (error messages, hashes), written
// terminal-safe by quillcast::WritePeerText.
enum class Source { kOwn, kPeer };

// `text` with a line feed appended unless it ends in one; in colour, the
// colour sequence, the text and the reset go out as three separate writes.
void ColouredLine(Colour colour, std::string_view text, Source source = Source::kOwn);

// A failure of a one-shot command: a peer's words, as a coloured line on
// standard error, red only where a person reads it (TerminalAllows).
void ErrorLine(std::string_view text);

// A one-shot command's own good news on standard error (watch working
// again), green where ErrorLine would be red.
void NoticeLine(std::string_view text);

// The one buffered reader over standard input, shared by the menu and the
// dialogues so that answers typed ahead survive from prompt to prompt.
//
// Each read returns everything up to and including the next line feed (a
// line longer than the buffer is still read whole), or up to the end of
// input. A read failure counts as the end; what was read before it is the
// answer. While it waits, a closed standard output ends the process: there
// is nobody left to answer.
class AnswerReader {
 public:
  // One answer; `atEnd` is set when input had already ended before it.
  std::string ReadLine(bool* atEnd = nullptr);

 private:
  bool Fill();

  char buf_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

AnswerReader& Input();

// Removes Unicode white space from both ends.
std::string TrimSpace(std::string_view text);

// Removes every line feed.
std::string WithoutLineFeeds(std::string_view text);

}  // namespace console

#endif  // QUILLCAST_CLI_CONSOLE_H_
