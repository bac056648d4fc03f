// Unpacking a stream of archive members into one extraction root, contained below it.
#ifndef QUILLCAST_UNPACK_H_
#define QUILLCAST_UNPACK_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include "quillcast/error.h"
#include "retrieve/member_source.h"

namespace quillcast {

// What the caller hears while Unpack runs; either may be left empty.
struct UnpackHooks {
  // Called on the calling thread at least every 20 ms while receiving waits
  // for the files to be written: the writing is the slow side then.
  std::function<void()> whileWriting;
  // Called once, on any thread, when the unpacking fails while the stream
  // may still be coming: a read of the reader that waits for its peer is
  // to return soon (its failure then counts for nothing), so Unpack returns
  // without waiting for more of the stream.
  std::function<void()> stopReading;
};

// Unpacks the members `reader` yields, in stream order, into the extraction
// root `root` (a path relative to the working directory or absolute, taken
// cleaned; it must end in a name, not in "." or ".."). Stops at the first
// failure in stream order and leaves what earlier members made; reads
// nothing past the end of the archive. The stream is received on this
// thread while `workers` threads write the files (see pipeline.h; 0 picks
// one per processor this process may run on, at most 3): a file is written
// before its turn under no name, and everything anyone can see is made in
// stream order, however many workers there are.
//
// Before reading anything, `root` is looked at following links: absent is
// fine, any other failure to look at it is returned at once ("stat <root>:
// not a directory" when a directory above it is a file).
//
// Each member's path is its name without the first "/"-separated piece,
// cleaned and joined with the extraction root in force (at first `root`; a
// directory as the first member becomes it). A regular file as the first
// member goes inside `root` under the last element of its name when `root`
// was found to be a directory.
//
// Directories (type '5', or type 0 with a trailing "/") are made 0755 with
// missing parents and merged into existing ones. Regular files ('0') are
// made 0666, their directory must exist; each is written under a temporary
// name in its directory and renamed over its final name once its bytes are
// complete, so a failure never leaves a torn file and an older file of that
// name stays whole. Symbolic links ('2') get the stored target unchanged and
// never replace anything. Every other type fails with "unrecognized tar
// header type: <type byte in decimal>". Modes, owners and times stored in
// the archive are not applied.
//
// Containment: a member whose path is not `root` or below it, or whose path
// passes through a symbolic link at or below `root` (including one made by
// an earlier member or an earlier call), is refused with an error naming the
// member, before anything is made for it. Paths below `root` are walked one
// component at a time relative to directory descriptors and no link there is
// ever followed; the directories above `root` are the caller's and are
// followed as usual.
//
// Room: before a file is made, its size is compared with the space free
// for an unprivileged user on the file system it goes to, what the files
// being written still claim counted as taken; one that cannot fit fails
// with "<path>: needs <size>, <free> free" (sizes as ByteCount writes
// them), nothing of it made. An entry whose making would leave fewer than
// 1,000 free entries (inodes) on its file system fails with "<path>: only
// <n> free entries left on the file system". A file system that gives no
// size or counts no entries (0 blocks or 0 inodes in all) is not checked
// for it. Room for a file is set aside only as its data comes, at most
// twice what is written and never more than 64 MiB ahead of it, so a size
// that is only claimed takes nothing; a file given up gives its room back.
//
// File-system failures read "<operation> <path>: <reason>" with the path as
// the user knows it ("open gettedPads/x.md/sub/a.txt: no such file or
// directory"); names stay as the archive holds them, control bytes too, to
// be made terminal-safe where the text is printed.
Error Unpack(MemberSource& reader, std::string_view root, const UnpackHooks& hooks = {}, std::size_t workers = 0);

}  // namespace quillcast

#endif  // QUILLCAST_UNPACK_H_
