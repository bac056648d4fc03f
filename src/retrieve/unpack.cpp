#include "retrieve/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "quillcast/progress.h"
#include "retrieve/content_path.h"
#include "retrieve/directory_cursor.h"
#include "retrieve/pipeline.h"

namespace quillcast {

namespace {

// The pieces of a cleaned path; an absolute one keeps an empty first piece.
std::vector<std::string> Pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

enum class Kind { kDirectory, kFile, kLink };

// A file's room is set aside once this much of it is written: for a small
// file the extra call would cost more than it spares.
constexpr std::uint64_t kReserveFrom = 1 << 20;
// How far room is set aside ahead of what a file has been written: twice
// what is written, up to this much more. Never more, whatever size the file
// claims: a claim that the data does not back must not take the disk.
constexpr std::uint64_t kReserveAhead = 64 << 20;
// The free entries (inodes) an unpacking leaves to the rest of the system.
constexpr std::uint64_t kEntriesLeft = 1000;

// What one entry asks of the file system, decided from its header alone.
struct Placement {
  Kind kind = Kind::kFile;
  // Where it goes, relative to the directory that holds the root: in the
  // directory that `pieces` names (the root's own name first; none for the
  // holder itself), then, for a member named by its directory, that
  // directory's chain below its root, under `name`.
  std::vector<std::string> pieces;
  std::shared_ptr<const MemberDirectory> below;
  std::string name;
  const std::string* holder = nullptr;  // the holder's path as the user knows it
  std::string linkTarget;  // a link's target, as stored
  std::uint64_t size = 0;  // a file's length
  std::string storedName;  // a tar member's name as stored

  DirectoryPath Directory() const { return {pieces, below, {}}; }
  // The whole path as the user knows it, and the entry's name as stored,
  // for messages: deep in a tree both are long, so they are made only when
  // needed.
  std::string Shown() const;
  std::string EntryName() const;
  DirectoryFailure Failure(std::string_view operation) const {
    return {operation, [this] { return Shown(); }, [this] { return EntryName(); }};
  }
};

std::string Placement::Shown() const {
  std::string out = *holder == "." ? "" : *holder;
  const auto add = [&out](std::string_view piece) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  };
  for (const std::string& piece : pieces) add(piece);
  if (below && below->depth > 0) {
    std::string chain = WholeName(*below);
    add(std::string_view(chain).substr(chain.find('/') + 1));
  }
  add(name);
  return out;
}

std::string Placement::EntryName() const {
  return below ? WholeName(*below) + "/" + name : storedName;
}

Error Refuse(std::string_view entryName, const std::string& why) {
  return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + DoubleQuoted(entryName) + ": " + why);
}

// The root check, and where each entry goes. Knows nothing of what is on
// disk below the root. Shared by the workers: only entry 0 changes it, and
// the others are placed once entry 0 is done.
class Placer {
 public:
  Error CheckRoot(std::string_view root);
  // The placement of entry number `index`, or why it is refused.
  Error Place(const Member& entry, std::size_t index, Placement& out);
  const std::string& HolderPath() const { return holderPath_; }

 private:
  std::string OutputPath(const Member& entry, Kind kind, std::size_t index) const;

  std::string root_;  // the extraction root, cleaned
  std::vector<std::string> rootPieces_;
  std::string holderPath_;  // the directory that holds the root
  std::string rootName_;    // the root's last element
  bool rootIsDirectory_ = false;
  std::string rootInForce_;
  // The root in force relative to the holder, the root's own name first:
  // where the members named by their directory go.
  std::vector<std::string> rootInForcePieces_;
};

Error Placer::CheckRoot(std::string_view root) {
  root_ = fs::CleanPath(root);
  struct stat st;
  if (::stat(root_.c_str(), &st) == 0) {
    rootIsDirectory_ = S_ISDIR(st.st_mode);
  } else if (errno != ENOENT) {
    return fs::SysError("stat", root_, errno);
  }
  const std::size_t slash = root_.rfind('/');
  rootName_ = slash == std::string::npos ? root_ : root_.substr(slash + 1);
  holderPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : root_.substr(0, slash);
  // A root of "." or ".." has no directory entry of its own to contain the
  // archive in.
  if (rootName_.empty() || rootName_ == "." || rootName_ == "..") {
    return Error::Fail(ErrorKind::kInvalidArgument, "unpack into " + root_ + ": the path must end in a file name");
  }
  rootPieces_ = Pieces(root_);
  rootInForce_ = root_;
  rootInForcePieces_ = {rootName_};
  return {};
}

Error Placer::Place(const Member& entry, std::size_t index, Placement& out) {
  if (entry.type == '5' || (entry.type == '\0' && entry.name.ends_with('/'))) {
    out.kind = Kind::kDirectory;
  } else if (entry.type == '0') {
    out.kind = Kind::kFile;
  } else if (entry.type == '2') {
    out.kind = Kind::kLink;
  } else {
    return Error::Fail(ErrorKind::kRefusedEntry,
                       "unrecognized tar header type: " + std::to_string(static_cast<unsigned char>(entry.type)));
  }
  out.linkTarget = entry.linkname;
  out.size = entry.size;
  out.holder = &holderPath_;
  const char* op = out.kind == Kind::kDirectory ? "mkdir" : out.kind == Kind::kFile ? "open" : "symlink";

  if (entry.directory) {
    // Below the root in force by construction, as long as the name is one
    // piece: the directories it is in are checked as they are reached.
    out.pieces = rootInForcePieces_;
    out.below = entry.directory;
    out.name = entry.name;
    if (!IsPathComponent(entry.name)) {
      return Refuse(out.EntryName(), "a directory entry may not be empty, \".\" or \"..\", nor hold \"/\" or NUL");
    }
    if (entry.name.size() > NAME_MAX) return fs::SysError(op, out.Shown(), ENAMETOOLONG);
    return {};
  }

  out.storedName = entry.name;
  const std::string full = OutputPath(entry, out.kind, index);
  // Lexically below the root: the root's pieces, then names only (a
  // cleaned path holds ".." only at its start).
  const std::vector<std::string> pieces = Pieces(full);
  if (pieces.size() < rootPieces_.size() || !std::equal(rootPieces_.begin(), rootPieces_.end(), pieces.begin())) {
    return Refuse(entry.name, full + " lies outside " + root_);
  }
  // Walked relative to the root's directory: the root's own name first.
  out.pieces = {rootName_};
  out.pieces.insert(out.pieces.end(), pieces.begin() + static_cast<std::ptrdiff_t>(rootPieces_.size()), pieces.end());
  // Refused up front, so a directory entry never leaves half its parents.
  for (const std::string& piece : out.pieces) {
    if (piece.size() > NAME_MAX) return fs::SysError(op, full, ENAMETOOLONG);
  }
  out.name = std::move(out.pieces.back());
  out.pieces.pop_back();
  // Should making it fail, the unpacking ends there, so the later entries
  // never see a root in force that was not made.
  if (out.kind == Kind::kDirectory && index == 0) {
    rootInForce_ = full;
    rootInForcePieces_ = out.pieces;
    rootInForcePieces_.push_back(out.name);
  }
  return {};
}

// The entry's name without its first piece, below the root in force; a
// regular file as entry 0 goes inside a root that is a directory.
std::string Placer::OutputPath(const Member& entry, Kind kind, std::size_t index) const {
  if (kind == Kind::kFile && index == 0 && rootIsDirectory_) {
    const std::size_t slash = entry.name.rfind('/');
    const std::string last = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
    return last == rootName_ ? root_ : fs::CleanPath(root_ + "/" + last);
  }
  const std::size_t slash = entry.name.find('/');
  const std::string rest = slash == std::string::npos ? "" : entry.name.substr(slash + 1);
  return fs::CleanPath(rootInForce_ + "/" + fs::CleanPath(rest));
}

// The file system's room as the workers take it: a file's size is checked
// against the space free before the file is made, and every entry against
// the free entries, what the other workers' entries are taking counted as
// taken. A file's claim counts until the file system shows it (written or
// set aside) or the file is given up.
class Room {
 public:
  // Before an entry is made in directory `dirfd`: fails when making it
  // would leave fewer than kEntriesLeft free. On success, EntryMade must
  // follow once it is made or given up.
  Error TakeEntry(int dirfd, const std::function<std::string()>& shown);
  void EntryMade();
  // TakeEntry for a file of `size` bytes, which also fails when the file
  // cannot fit in what is free less what is claimed; on success the size
  // is claimed until Release gives it back. One look at the file system
  // serves both (a statvfs is about a microsecond, a file's making tens).
  Error TakeFile(int dirfd, const std::function<std::string()>& shown, std::uint64_t size);
  // Gives back `bytes` of a claim: the file system now shows them (written
  // or set aside), or they are given up.
  void Release(std::uint64_t bytes);

 private:
  Error Take(int dirfd, const std::function<std::string()>& shown, const std::uint64_t* size);

  std::mutex mutex_;
  std::uint64_t making_ = 0;   // entries taken and not yet made
  std::uint64_t claimed_ = 0;  // bytes claimed that the file system does not show
};

Error Room::TakeEntry(int dirfd, const std::function<std::string()>& shown) { return Take(dirfd, shown, nullptr); }

Error Room::TakeFile(int dirfd, const std::function<std::string()>& shown, std::uint64_t size) { return Take(dirfd, shown, &size); }

Error Room::Take(int dirfd, const std::function<std::string()>& shown, const std::uint64_t* size) {
  std::lock_guard lock(mutex_);
  const fs::FreeRoom free = fs::FreeRoomOf(dirfd);
  if (size && free.bytes) {
    const std::uint64_t left = *free.bytes > claimed_ ? *free.bytes - claimed_ : 0;
    if (*size > left) {
      return Error::Fail(ErrorKind::kFileSystem, shown() + ": needs " + ByteCount(*size) + ", " + ByteCount(left) + " free");
    }
  }
  if (free.entries && *free.entries <= kEntriesLeft + making_) {
    return Error::Fail(ErrorKind::kFileSystem,
                       shown() + ": only " + std::to_string(*free.entries) + " free entries left on the file system");
  }
  ++making_;
  if (size) claimed_ += *size;
  return {};
}

void Room::EntryMade() {
  std::lock_guard lock(mutex_);
  --making_;
}

void Room::Release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  claimed_ -= bytes;
}

// The file-system side of one worker: makes what placements ask for below
// the directory that holds the root. Everything below that directory is
// walked one component at a time relative to directory descriptors, and no
// link there is ever followed (DirectoryCursor). One file is written at a
// time: StartFile, then WriteFile for each piece, then NameLater, with no
// other call between.
class Tree {
 public:
  Tree(std::string holderPath, Room& room)
      : directories_(std::move(holderPath),
                     {[&room](int dirfd, const std::function<std::string()>& shown) { return room.TakeEntry(dirfd, shown); },
                      [&room] { room.EntryMade(); }}),
        room_(room) {}
  ~Tree() { ReleaseClaim(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Error MakeDirectory(const Placement& where);
  Error MakeLink(const Placement& where);
  // The file is made under no name, or a temporary one, and takes its own
  // when what NameLater gives is run; one never named disappears, and with
  // it the room it took. Fails, making nothing, when its size cannot fit.
  // An `early` try, before the entry's turn, fails without a message: it is
  // tried again in its turn.
  Error StartFile(const Placement& where, bool early = false);
  // Room is set aside as the file grows (kReserveAhead); more data than
  // the file's size is refused.
  Error WriteFile(const char* data, std::size_t size);
  // Giving the file its name, to be run in its turn on any thread.
  std::function<Error()> NameLater();

 private:
  // Gives back what of the file's claim the file system does not show.
  void ReleaseClaim();

  DirectoryCursor directories_;
  Room& room_;
  // The file being written, in `fileDir_`.
  std::shared_ptr<fs::PendingFile> file_;
  std::shared_ptr<const Placement> fileWhere_;
  SharedFd fileDir_;
  std::uint64_t written_ = 0;
  std::uint64_t reservedTo_ = 0;  // room set aside up to here
  std::uint64_t unbacked_ = 0;    // what of the file's claim the file system does not show yet
};

Error Tree::MakeDirectory(const Placement& where) {
  DirectoryPath path = where.Directory();
  path.last = where.name;
  SharedFd dir;
  return directories_.Open(path, true, where.Failure("mkdir"), dir);
}

Error Tree::MakeLink(const Placement& where) {
  SharedFd dir;
  if (Error e = directories_.Open(where.Directory(), false, where.Failure("symlink"), dir)) return e;
  if (Error e = room_.TakeEntry(dir->get(), [&where] { return where.Shown(); })) return e;
  const int made = ::symlinkat(where.linkTarget.c_str(), dir->get(), where.name.c_str());
  const int err = errno;
  room_.EntryMade();
  if (made != 0) return fs::SysError("symlink", where.Shown(), err);
  return {};
}

Error Tree::StartFile(const Placement& where, bool early) {
  DirectoryFailure failure = where.Failure("open");
  if (early) failure.shown = failure.entryName = [] { return std::string(); };
  if (Error e = directories_.Open(where.Directory(), false, failure, fileDir_)) return e;
  ReleaseClaim();
  if (Error e = room_.TakeFile(fileDir_->get(), [&where] { return where.Shown(); }, where.size)) return e;
  unbacked_ = where.size;
  written_ = 0;
  reservedTo_ = 0;
  fileWhere_ = std::make_shared<const Placement>(where);
  file_ = std::make_shared<fs::PendingFile>();
  Error made = fs::PendingFile::Create(fileDir_->get(), [at = fileWhere_] { return at->Shown(); }, where.name, 0666,
                                       *file_);
  room_.EntryMade();
  return made;
}

Error Tree::WriteFile(const char* data, std::size_t size) {
  // The size was what the room was checked against.
  if (size > fileWhere_->size - written_) {
    return Error::Fail(ErrorKind::kBrokenAnswer,
                       fileWhere_->Shown() + ": more data than its size of " + std::to_string(fileWhere_->size) + " bytes");
  }
  if (Error e = file_->Write(data, size)) return e;
  written_ += size;
  // Room set aside in large steps spares each of a large file's small
  // writes the search for it.
  if (written_ >= kReserveFrom && written_ >= reservedTo_ && written_ < fileWhere_->size) {
    const std::uint64_t to = std::min(fileWhere_->size, written_ + std::min(written_, kReserveAhead));
    if (file_->Reserve(to, written_)) reservedTo_ = to;
  }
  const std::uint64_t shown = std::max(written_, reservedTo_);
  const std::uint64_t backed = fileWhere_->size - unbacked_;
  if (shown > backed) {
    room_.Release(shown - backed);
    unbacked_ -= shown - backed;
  }
  return {};
}

void Tree::ReleaseClaim() {
  room_.Release(unbacked_);
  unbacked_ = 0;
}

std::function<Error()> Tree::NameLater() {
  ReleaseClaim();
  // The file goes before its directory, which an unfinished one needs to
  // remove its temporary name.
  struct Pending {
    SharedFd dir;
    std::shared_ptr<fs::PendingFile> file;
    std::shared_ptr<const Placement> where;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(fileDir_), std::move(file_), std::move(fileWhere_)});
  return [pending]() -> Error {
    const auto& [dir, file, where] = *pending;
    // Most names are new; only a taken one needs a look at what holds it.
    bool taken = false;
    if (Error e = file->CommitIfAbsent(taken); e || !taken) return e;
    struct stat st;
    if (::fstatat(dir->get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fs::SysError("open", where->Shown(), errno);
    }
    if (S_ISDIR(st.st_mode)) return fs::SysError("open", where->Shown(), EISDIR);
    // Rewriting the file would mean writing where the link points.
    if (S_ISLNK(st.st_mode)) return Refuse(where->EntryName(), where->Shown() + " is a symbolic link");
    return file->Commit();
  };
}

// Copies the current entry's bytes into the file being written, a piece at
// a time: whole 4096-byte pieces keep every write but the last on a page
// boundary of the file, which the page cache handles at its best.
Error CopyData(pipeline::MemberCursor& members, Tree& tree) {
  for (;;) {
    std::span<const char> piece;
    if (Error e = members.NextPiece(piece)) return e;
    if (piece.empty()) return {};
    if (Error e = tree.WriteFile(piece.data(), piece.size())) return e;
  }
}

// Makes one placed entry, reading its data from `members`. A file is written
// before its turn, where nobody sees it, and named in it; a directory or a
// link is made in its turn. A file's directory may still be due from an
// earlier entry: a file that cannot be started before its turn is tried
// again in it. One started stays right: nothing the unpacking does removes
// or replaces a directory on its way.
Error Make(const Placement& where, pipeline::MemberCursor& members, Tree& tree) {
  switch (where.kind) {
    case Kind::kDirectory:
      if (Error e = members.WaitTurn()) return e;
      return tree.MakeDirectory(where);
    case Kind::kLink:
      if (Error e = members.WaitTurn()) return e;
      return tree.MakeLink(where);
    case Kind::kFile:
      if (Error early = tree.StartFile(where, /*early=*/true)) {
        if (Error e = members.WaitTurn()) return e;
        if (Error e = tree.StartFile(where)) return e;
      }
      if (Error e = CopyData(members, tree)) return e;
      return members.HandOver(tree.NameLater());
  }
  return {};
}

// One worker: takes entries until the end or the first failure.
Error UnpackMembers(pipeline::MemberCursor& members, Placer& placer, Room& room) {
  Tree tree(placer.HolderPath(), room);
  for (;;) {
    Member entry;
    bool end = false;
    if (Error e = members.Next(entry, end)) return e;
    if (end) return {};
    const std::size_t index = members.index();
    // Entry 0 may set the root in force that places the others.
    if (index > 0) {
      if (Error e = members.WaitUntilDone(1)) return e;
    }
    Placement where;
    if (Error e = placer.Place(entry, index, where)) return e;
    if (Error e = Make(where, members, tree)) return e;
  }
}

}  // namespace

Error Unpack(MemberSource& reader, std::string_view root, const UnpackHooks& hooks, std::size_t workers) {
  Placer placer;
  if (Error e = placer.CheckRoot(root)) return e;
  Room room;
  pipeline::Options options;
  options.workers = workers;
  options.interruption = [] { return InterruptRequested() ? Interrupted() : Error(); };
  options.whileWaiting = hooks.whileWriting;
  options.stopReading = hooks.stopReading;
  return pipeline::Run(
      reader, [&placer, &room](pipeline::MemberCursor& members) { return UnpackMembers(members, placer, room); }, options);
}

}  // namespace quillcast
