// A program outside the project that links the installed library.
#include <quillcast/quillcast.h>

#include <cstdio>

int main() {
  // An unknown format fails before anything is made or sent.
  quillcast::AddResult result = quillcast::Add("http://127.0.0.1:1/p/x", "MD");
  if (result.error.message != "No valid extension") return 1;
  if (quillcast::TerminalSafe("\x1b") != "\\x1b") return 1;
  std::puts("outside program linked and ran");
  return 0;
}
