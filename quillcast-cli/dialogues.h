// The two command dialogues behind the menu.
#ifndef QUILLCAST_CLI_DIALOGUES_H_
#define QUILLCAST_CLI_DIALOGUES_H_

// Asks for a pad link and a format, publishes the pad and shows its hash or
// the failure.
void padlinkToIPFS();

// Asks for a hash, retrieves it into "gettedPads" and shows where it went or
// the failure.
void hashToFile();

#endif  // QUILLCAST_CLI_DIALOGUES_H_
