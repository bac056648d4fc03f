// The commands for scripts that run once: one operation, its result alone
// on standard output, its failure alone on standard error.
#ifndef QUILLCAST_CLI_ONESHOT_H_
#define QUILLCAST_CLI_ONESHOT_H_

#include "invocation.h"
#include "quillcast/quillcast.h"

// Publishes the invocation's PAD-LINK in its format and prints the hash and
// a line feed. With a name (--name KEY) it then points the node's name for
// KEY at the hash and prints that name ("/ipns/<key id>") and a line feed.
// With --json, one JSON object on a line takes the place of both lines:
// "hash", "format", "pad", "file", "size", and "name" once that step
// succeeded; it is printed when the add succeeded. Returns the exit status:
// 0 when every step succeeded; on a failure, with its text once on standard
// error, as results::Failed says. A failed name step leaves the published
// content as it is. `options` say where the node is; the
// library is told to print nothing itself.
int AddCommand(const Invocation& invocation, quillcast::Options options);

// With --pin, after the name step: the hash pinned at the pinning service
// (quillcast::Pin, named after the pad, its link and format in the
// request's meta), and the line results::PinLine gives; with --json, "pin"
// in the object (results::PinObject).

// Retrieves the invocation's HASH, a hash or a content path, into
// gettedPads, or with --output at PATH, and prints where it went (as the
// library names it, PATH as given) and a line feed; with --json, the object {"hash": HASH as given, "path": that path}
// on a line instead. Failures and the exit status as for AddCommand.
int GetCommand(const Invocation& invocation, quillcast::Options options);

// Pins the invocation's CID, content already published, at the pinning
// service and prints results::PinLine; with --json, {"hash": CID, "pin":
// results::PinObject}. Failures and the exit status as for AddCommand.
int PinCommand(const Invocation& invocation, quillcast::Options options);

// Lists the requests quillcast made at the pinning service, one line each:
// "<status> <cid> <name> <created>" ("-" for a name or time the service
// did not give); with --json, one object each: "requestid", "status",
// "cid", "name", "created", and "pad" and "format" where the request's
// meta has them.
int PinsCommand(const Invocation& invocation, quillcast::Options options);

// Deletes every request for the invocation's CID at the pinning service and
// prints "unpinned <cid> at <host>"; with --json, {"hash": CID,
// "unpinned": [request ids], "service": host}. None there fails with "not
// pinned at <host>" (status 1).
int UnpinCommand(const Invocation& invocation, quillcast::Options options);

#endif  // QUILLCAST_CLI_ONESHOT_H_
