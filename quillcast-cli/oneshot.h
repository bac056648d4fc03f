// The commands for scripts: one operation, its result alone on standard
// output, its failure alone on standard error.
#ifndef QUILLCAST_CLI_ONESHOT_H_
#define QUILLCAST_CLI_ONESHOT_H_

#include <string>

#include "quillcast/quillcast.h"

// Publishes `padLink` in `format` and prints the hash and a line feed.
// Returns the exit status: 0 on success; on failure, with nothing on
// standard output and the error text once on standard error, 130 when it was
// Ctrl-C and 1 otherwise. `options` say where the node is; the library is
// told to print nothing itself.
int AddCommand(const std::string& padLink, const std::string& format, quillcast::Options options);

// Retrieves `hash` into "gettedPads/<hash>.md" and prints that path and a
// line feed; failures and the exit status as for AddCommand.
int GetCommand(const std::string& hash, quillcast::Options options);

#endif  // QUILLCAST_CLI_ONESHOT_H_
