// The two command dialogues behind the menu.
#ifndef QUILLCAST_CLI_DIALOGUES_H_
#define QUILLCAST_CLI_DIALOGUES_H_

#include "quillcast/quillcast.h"

namespace console {

// Both talk to the node `options` name.

// Asks for a pad link and a format, publishes the pad and shows its hash or
// the failure.
void padlinkToIPFS(const quillcast::Options& options);

// Asks for a hash (or a content path), retrieves it into "gettedPads" and
// shows where it went or the failure.
void hashToFile(const quillcast::Options& options);

}  // namespace console

#endif  // QUILLCAST_CLI_DIALOGUES_H_
