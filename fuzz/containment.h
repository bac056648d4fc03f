// The containment checks of the targets that unpack (tar and CAR): the
// unpacker's openat, mkdirat, symlinkat, linkat, renameat, renameat2 and
// unlinkat are wrapped at link time (-Wl,--wrap) and, while the checks are
// armed, every name made must be one plain component, every openat must
// carry O_NOFOLLOW, and every descriptor opened must resolve to the root or
// below it, so a symbolic link the unpacker followed shows at once,
// wherever the link pointed. After each input nothing outside the root may
// exist or have changed, no temporary file may be left and no descriptor
// may be left open.
//
// The scratch layout, made once per process: <base>/gettedPads/Qm.md is the
// root, <base>/outside/victim a file nothing may touch, <base>/trash where
// the root is cleared between inputs.
#ifndef QUILLCAST_FUZZ_CONTAINMENT_H_
#define QUILLCAST_FUZZ_CONTAINMENT_H_

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quillcast::fuzzing {

// The workers to unpack with: as many as a retrieval has on a machine of
// three processors or more, however few the fuzzer is pinned to, since
// their coordination is half of what is under test.
inline constexpr std::size_t kWorkers = 3;

// The root, made in a fresh scratch directory named after `target` on the
// first call.
const std::string& ScratchRoot(const char* target);
// The directory the root is in ("gettedPads").
const std::string& ScratchHolder();

// What the root is before an input is unpacked.
enum class RootBefore { kAbsent, kDirectory, kFile };

// Starts an input: the root made as `before` says, and the file system
// played while armed: 0 as it is; 1 without anonymous files (O_TMPFILE
// fails); 2 also without hard links, as FAT; 3 also without
// RENAME_NOREPLACE, as some shared folders.
void BeginInput(RootBefore before, int played);

// Runs `unpack` with the checks armed.
void Armed(const std::function<void()>& unpack);

// Outside the root only the scratch layout itself, unchanged.
void CheckOutside();

// Ends an input: checks outside the root, removes the root at any depth
// and fails if a temporary file was left in it or a descriptor left open.
// A temporary file is a name of the exact form "." + name + ".part-" + 12
// hex digits that is none of `ownNames`, the pieces of the input's own
// member names (AddNamePieces), so the input's names of that look are not
// taken for one.
void EndInput(const std::set<std::string>& ownNames);

// Adds each "/"-separated piece of `name` to `pieces`.
void AddNamePieces(std::string_view name, std::set<std::string>& pieces);

// Reports a broken promise and aborts, so that the input is kept.
[[noreturn]] void Violation(const std::string& what);

}  // namespace quillcast::fuzzing

#endif  // QUILLCAST_FUZZ_CONTAINMENT_H_
