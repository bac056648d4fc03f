// The library's names and content paths from the command line, for the
// end-to-end run against real nodes:
//
//   library_driver publish-name HASH KEY   prints the name ("/ipns/<id>")
//   library_driver get CONTENT-PATH        prints where the content went
//
// Uses the node at QUILLCAST_API (a multiaddr or URL) when set, else the
// default. Exit status 0 on success, 1 with the failure on standard error.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quillcast/quillcast.h"

namespace {

int Fail(const std::string& message) {
  quillcast::WritePeerText(STDERR_FILENO, message + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quillcast::Options options;
  options.printFailures = false;
  if (const char* api = std::getenv("QUILLCAST_API")) {
    std::optional<quillcast::NodeAddress> node = quillcast::ParseNodeAddress(api);
    if (!node) return Fail(std::string("not a node address: ") + api);
    options.node = *node;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "publish-name" && argc == 4) {
    quillcast::NameResult result = quillcast::PublishName(argv[2], argv[3], options);
    if (result.error) return Fail(result.error.message);
    return quillcast::WritePeerText(STDOUT_FILENO, result.name + "\n") == 0 ? 0 : 1;
  }
  if (command == "get" && argc == 3) {
    quillcast::GetResult result = quillcast::Get(argv[2], options);
    if (result.error) return Fail(result.error.message);
    return quillcast::WritePeerText(STDOUT_FILENO, result.path + "\n") == 0 ? 0 : 1;
  }
  return Fail("usage: library_driver publish-name HASH KEY | get CONTENT-PATH");
}
