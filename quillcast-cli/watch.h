// Keeping a pad published as it changes: its export downloaded again and
// again, and published (under a name too) whenever it differs from what was
// published last.
#ifndef QUILLCAST_CLI_WATCH_H_
#define QUILLCAST_CLI_WATCH_H_

#include "invocation.h"
#include "quillcast/quillcast.h"

// Watches the invocation's PAD-LINK in its format until a signal ends it.
//
// A round starts every `invocation.every` (the first at once; when a round
// takes longer, the next follows it at once). It downloads the export to
// disk beside the local copy, whatever its size, and compares its SHA-256
// digest with that of what this watch published last, at the start of the
// local copy in addedPads (quillcast::AddIfChanged). Unchanged, nothing
// more happens: nothing is sent to the node and the local copy stays as it
// is. Changed, it is published as add publishes (local copy replaced, node
// add), then the name (--name) is pointed at it, and one line goes to
// standard output:
// "<UTC time as 2026-12-24T09:30:00Z> <hash>", then " <name>" when the name
// step succeeded; with --json, the object add prints plus "time" instead.
//
// With --pin, the published version is then pinned at the pinning service
// (quillcast::Pin): the first as a new request, each later one replacing
// the request made last, so that the service holds the newest version; the
// line gains " pinned" (with --pin-background, the status the service
// accepted it with), the JSON object "pin". A pin that failed is tried
// again in the next rounds, as the name is.
//
// A round that fails, whatever the cause (memory running out too), prints
// "<time> <error>" on standard error and leaves things as they were: a
// failed download the local copy, a failed add the name, and what was
// published last stays the reference, so the next round publishes again. A name step that failed is tried again in the next
// rounds, though the export has not changed; its line follows when it
// succeeds.
//
// Ctrl-C and SIGTERM end it at once, a transfer being cancelled first, as
// those signals end a program (status 130 and 143). A result that cannot
// be written to standard output ends it with status 1. `options` say where
// the node is and how long a transfer may take; the library is told to print
// nothing itself.
int WatchCommand(const Invocation& invocation, quillcast::Options options);

#endif  // QUILLCAST_CLI_WATCH_H_
