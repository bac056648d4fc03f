/*
 * Unpacks tar archives, some made by GNU tar and Python's tarfile and others assembled in memory,
 * and checks the resulting file tree, the error text and what had to stay untouched. UnpackTest
 * makes a scratch directory the working directory, so relative paths such as kRoot lead there. Run
 * feeds archive bytes through MemorySource into a new tar::Reader and hands that to Unpack, while
 * tests that watch or interrupt the stream build their own reader. Describe, Tree and TempFiles
 * turn the disk state into strings that compare with ==. Within a test the file tree carries over
 * from one Run to the next, so the order of calls matters and the root is removed wherever a fresh
 * start is needed.
 */
#include "retrieve/unpack.h"
#include "retrieve/tar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memory_source.h"
#include "tar_builder.h"

namespace quillcast {
namespace {

using testing::Header;
using testing::MemorySource;
using testing::TarBuilder;
namespace stdfs = std::filesystem;

// Relative, so it resolves inside the scratch directory. SetUp makes the parent "gettedPads" but
// not this last element, so a test starts with the root absent.
const std::string kRoot = "gettedPads/Qm.md";

// Replaces existing content and needs the parent directory to exist. A failed open is not reported
// here; it shows up later as a "missing" in a comparison.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What is at `path`, links not followed: "missing", "dir", "file:<bytes>",
// "link:<target>" or "other".
std::string Describe(const std::string& path) {
  struct stat st;
  // Any lstat failure counts as "missing", including a parent that is a plain file, so a path
  // below a root that became a file can be described too.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "link:" + stdfs::read_symlink(path).string();
  // Must come before the open below, since opening a FIFO for reading would block the test.
  if (!S_ISREG(st.st_mode)) return "other";
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return "file:" + bytes.str();
}

// Every path below `dir` with what is there, not descending into `skip`.
void Walk(const stdfs::path& dir, const stdfs::path& skip, std::map<std::string, std::string>& out) {
  for (const auto& item : stdfs::directory_iterator(dir)) {
    const stdfs::path& p = item.path();
    // Both sides are normalized because walking "." yields "./gettedPads/Qm.md" while callers pass
    // "gettedPads/Qm.md". An empty `skip` equals no item, so nothing is left out.
    if (p.lexically_normal() == skip.lexically_normal()) continue;
    const std::string d = Describe(p.string());
    out[p.lexically_relative(dir.empty() ? "." : dir).string()] = d;
    // Describe does not follow links, so a link to a directory is recorded as "link:..." and never
    // entered. Without that, a link to "outside" would pull foreign files into the tree, and a
    // link loop would not end.
    if (d == "dir") {
      std::map<std::string, std::string> inner;
      Walk(p, skip, inner);
      // The inner keys are relative to `p`, so its name goes in front: "b.txt" found inside "sub"
      // becomes "sub/b.txt".
      for (auto& [k, v] : inner) out[(p.filename() / k).string()] = v;
    }
  }
}

// Keys are relative to `dir`, which lets two trees at different places be compared directly. A
// `dir` that does not exist makes the iterator throw, so callers need it to be there.
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  Walk(dir, skip, out);
  return out;
}

// Leftover temporary files anywhere below the working directory; find
// copes with trees deeper than any path buffer.
std::string TempFiles() {
  std::string out;
  // Error output is merged in, so a find that fails also gives a non-empty string and breaks the
  // expected "". The same holds for the "popen failed" result.
  FILE* p = ::popen("find . -name '.*.part-*' 2>&1", "r");
  if (p == nullptr) return "popen failed";
  // A line longer than this arrives in several pieces, which the loop joins again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Each test runs in a fresh scratch directory holding "gettedPads" and an
// "outside" directory with a file that nothing may touch.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    // A writable array, since mkdtemp replaces the X characters in place. The path is absolute, so
    // TearDown can still name the directory after leaving it.
    char tmpl[] = "/tmp/unpack_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    // From here on the relative paths of the tests land in the scratch directory. The working
    // directory belongs to the whole process, so these tests cannot share a process with others
    // running at the same time.
    ASSERT_EQ(::chdir(scratch_.c_str()), 0);
    ::mkdir("gettedPads", 0777);
    ::mkdir("outside", 0755);
    // The sentinel: the hostile cases compare this exact content after each archive.
    WriteFile("outside/victim", "precious");
  }
  void TearDown() override {
    // Leaving comes before deleting, because the scratch directory is the working directory until
    // then, and the next SetUp records whatever directory it finds itself in.
    ASSERT_EQ(::chdir(old_.c_str()), 0);
    // rm copes with the deep trees some tests make.
    ASSERT_EQ(std::system(("rm -rf '" + scratch_ + "'").c_str()), 0);
  }

  // Builds a new Reader for each call, so a second Run in the same test sees earlier results only
  // through the file tree. `chunk` is passed to MemorySource; tests repeat an archive with 1 and a
  // large value and expect the same outcome.
  static Error Run(const std::string& archive, std::size_t chunk = SIZE_MAX, const std::string& root = kRoot) {
    tar::Reader reader(MemorySource(archive, chunk));
    return Unpack(reader, root);
  }

  std::string old_, scratch_;
};

// ---- Archives made by real writers, compared with what went in ----------

bool Have(const char* tool) {
  // The command goes through the shell, which returns a non-zero status for a tool it cannot find,
  // so that case needs no separate check.
  return std::system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) == 0;
}

// Drops the five characters of "file:", so `path` must be a regular file. For an absent one,
// "missing" would be cut to "ng" instead of raising an error.
std::string ReadAllOf(const std::string& path) { return Describe(path).substr(5); }

// A tree with long names (over 100 bytes, split by ustar's prefix), links
// and bytes of every value; `longLinks` adds what only pax and GNU formats
// can hold.
void MakeSourceTree(bool longLinks) {
  stdfs::create_directories("src/R/sub/deeper");
  WriteFile("src/R/a.txt", "hello\n");
  std::string bytes;
  // 7 and 256 share no factor, so the first 256 bytes already take every value. The length of
  // 10000 is 19 full 512-byte blocks and 272 bytes, so the last block in the archive needs 240
  // bytes of padding.
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i * 7 % 256);
  WriteFile("src/R/sub/b.bin", bytes);
  WriteFile("src/R/empty", "");
  WriteFile("src/R/sub/deeper/\xc3\xbc-utf8.txt", "utf-8");
  // With the file name below this gives "R/" + 60 + "/" + 60 + "/" + 95 = 219 bytes. It fits ustar
  // only when split at the last slash, into a 123-byte prefix (limit 155) and a 95-byte name
  // (limit 100).
  const std::string dir = "src/R/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  stdfs::create_directories(dir);
  WriteFile(dir + "/" + std::string(95, 'f'), "long name");
  stdfs::create_symlink("a.txt", "src/R/link");
  // The target need not exist, since links are compared by their target text.
  stdfs::create_symlink("../nowhere/at/all", "src/R/sub/dangling");
  // A 200- or 230-byte path element has no slash at which ustar could split it, and a 501-byte
  // link target (250 + 1 + 250) exceeds its 100-byte link field.
  if (longLinks) {
    const std::string longer = "src/R/" + std::string(200, 'D');
    stdfs::create_directory(longer);
    WriteFile(longer + "/" + std::string(230, 'F'), "longer name");
    stdfs::create_symlink(std::string(250, 't') + "/" + std::string(250, 'u'), "src/R/longlink");
  }
}

// One way of producing out.tar. `tool` is the program looked for before `command` runs, and
// `longLinks` must be false for the ustar formats, which cannot store the longer names.
struct Writer {
  const char* label;
  const char* tool;
  std::string command;  // writes out.tar from src/R, named "R" inside
  bool longLinks;
};

TEST_F(UnpackTest, ArchivesFromRealWritersUnpackByteForByte) {
  // Ends after the closing quote and a space, so the format name appended below becomes
  // sys.argv[1], which the script looks up in the tarfile module.
  const std::string py =
      "python3 -c \"import sys, tarfile; t = tarfile.open('out.tar', 'w', format=getattr(tarfile, sys.argv[1])); "
      "t.add('src/R', arcname='R'); t.close()\" ";
  const std::vector<Writer> writers = {
      {"GNU tar ustar", "tar", "tar --format=ustar -cf out.tar -C src R", false},
      {"GNU tar pax", "tar", "tar --format=pax -cf out.tar -C src R", true},
      {"GNU tar gnu", "tar", "tar --format=gnu -cf out.tar -C src R", true},
      {"tarfile ustar", "python3", py + "USTAR_FORMAT", false},
      {"tarfile gnu", "python3", py + "GNU_FORMAT", true},
      {"tarfile pax", "python3", py + "PAX_FORMAT", true},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.label);
    // A missing tool is a failure here, not a skip, but the remaining writers still get their
    // turn.
    if (!Have(w.tool)) {
      ADD_FAILURE() << w.tool << " is missing";
      continue;
    }
    MakeSourceTree(w.longLinks);
    ASSERT_EQ(std::system(w.command.c_str()), 0);
    const std::string archive = ReadAllOf("out.tar");
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
      Error e = Run(archive, chunk);
      ASSERT_FALSE(e) << e.message;
      // Compares names, file bytes, link targets and the kind of each entry. Permissions are not
      // part of the description.
      EXPECT_EQ(Tree(kRoot), Tree("src/R"));
      EXPECT_EQ(TempFiles(), "");
      // The second chunk size needs an empty start: unpacking merges into an existing root, so
      // files left by the first pass would hide ones the second pass failed to write.
      stdfs::remove_all(kRoot);
    }
    // The next writer may want a tree without the long names, so the source is rebuilt from
    // nothing.
    stdfs::remove_all("src");
  }
}

// A lone file entry takes the root's name: "QmFile" appears nowhere on disk and kRoot itself is
// the file.
TEST_F(UnpackTest, SingleFileFromGnuTarBecomesTheRoot) {
  if (!Have("tar")) GTEST_SKIP() << "tar is missing";
  WriteFile("QmFile", "just one file\n");
  ASSERT_EQ(std::system("tar -cf one.tar QmFile"), 0);
  ASSERT_FALSE(Run(ReadAllOf("one.tar")));
  EXPECT_EQ(Describe(kRoot), "file:just one file\n");
}

// ---- The rules for the root and the first entry --------------------------

TEST_F(UnpackTest, OneFileIntoAbsentExistingFileOrExistingDirectory) {
  const std::string one = TarBuilder().File("QmHash", "new content").End().str();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{SIZE_MAX}}) {
    ASSERT_FALSE(Run(one, chunk));
    EXPECT_EQ(Describe(kRoot), "file:new content");

    // Longer than the new content, so writing over it without cutting it down would leave a
    // visible tail.
    WriteFile(kRoot, "an older and much longer content");
    ASSERT_FALSE(Run(one, chunk));
    EXPECT_EQ(Describe(kRoot), "file:new content");
    stdfs::remove(kRoot);

    // Into an existing directory, under the last element of its name.
    stdfs::create_directory(kRoot);
    // With the root an existing directory, "some/where" is dropped and just "QmHash" is used below
    // the root.
    ASSERT_FALSE(Run(TarBuilder().File("some/where/QmHash", "inside").End().str(), chunk));
    EXPECT_EQ(Describe(kRoot + "/QmHash"), "file:inside");
    // The last element equals the root's own name, and the expected message names the root itself,
    // not a "Qm.md" inside it. The entry fails because a directory stands there, and the earlier
    // QmHash stays the sole content.
    Error e = Run(TarBuilder().File("some/Qm.md", "x").End().str(), chunk);
    EXPECT_EQ(e.message, "open gettedPads/Qm.md: is a directory");
    EXPECT_EQ(Tree(kRoot).size(), 1u);
    stdfs::remove_all(kRoot);
  }
  EXPECT_EQ(TempFiles(), "");
}

TEST_F(UnpackTest, DirectoryTreeIsMadeAndMergedIntoAnExistingOne) {
  // The entry of type zero is taken as a directory because its name ends in a slash. The hostile
  // cases hold the counterpart: type zero without the slash is refused.
  const std::string tree = TarBuilder()
                               .Dir("QmDir/")
                               .File("QmDir/a.txt", "a")
                               .Dir("QmDir/sub/")
                               .File("QmDir/sub/b.txt", "b")
                               .Entry('\0', "QmDir/old-style-dir/")
                               .End()
                               .str();
  ASSERT_FALSE(Run(tree));
  const std::map<std::string, std::string> made = {
      {"a.txt", "file:a"}, {"sub", "dir"}, {"sub/b.txt", "file:b"}, {"old-style-dir", "dir"}};
  EXPECT_EQ(Tree(kRoot), made);

  stdfs::remove_all(kRoot);
  // Prepares the three merge situations: "sub" exists already and is accepted, "a.txt" is
  // replaced, and "keep.txt", which the archive does not mention, survives.
  stdfs::create_directories(kRoot + "/sub");
  WriteFile(kRoot + "/keep.txt", "kept");
  WriteFile(kRoot + "/a.txt", "old a");
  ASSERT_FALSE(Run(tree, 1));
  std::map<std::string, std::string> merged = made;
  merged["keep.txt"] = "file:kept";
  EXPECT_EQ(Tree(kRoot), merged);

  struct stat st;
  ASSERT_EQ(::stat((kRoot + "/sub").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The "sub" of the merged tree was made by the test itself, so the modes are checked on a tree
  // Unpack creates from nothing.
  stdfs::remove_all(kRoot);
  ASSERT_FALSE(Run(tree));
  ASSERT_EQ(::stat((kRoot + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  ASSERT_EQ(::stat((kRoot + "/a.txt").c_str(), &st), 0);
  // Files start from 0666 less the umask: under a umask of 002 that is 0664, which differs from
  // the archive's 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "the archive's 0644 is not applied";
}

// The first directory entry "R/sub/" lands at kRoot/sub and becomes the base for what follows.
// Later names lose their first element, whatever it is, so "R/x" goes to sub/x and "Other/d/y" to
// sub/d/y.
TEST_F(UnpackTest, FirstDirectoryBecomesTheRootInForce) {
  ASSERT_FALSE(Run(TarBuilder().Dir("R/sub/").File("R/x", "x").Dir("R/d").File("Other/d/y", "y").End().str()));
  EXPECT_EQ(Describe(kRoot + "/sub/x"), "file:x");
  EXPECT_EQ(Describe(kRoot + "/sub/d/y"), "file:y");
}

// 49 is the character code of '1', the hard link type. The failure does not undo entries already
// completed.
TEST_F(UnpackTest, HardLinkAtEntryOneKeepsEntryZero) {
  Error e = Run(TarBuilder().File("QmHash", "zero").Entry('1', "QmHash2", "QmHash").End().str());
  EXPECT_EQ(e.message, "unrecognized tar header type: 49");
  EXPECT_EQ(Describe(kRoot), "file:zero");
}

// A stream without even an end marker is no error, and the root is not created for it.
TEST_F(UnpackTest, EmptyStreamSucceedsAndMakesNothing) {
  const auto before = Tree(".");
  EXPECT_FALSE(Run(""));
  EXPECT_EQ(Tree("."), before);
}

TEST_F(UnpackTest, RootCheckFailsBeforeAnythingIsRead) {
  stdfs::remove("gettedPads");
  WriteFile("gettedPads", "a file");
  bool read = false;
  // This source only notes that it was called. `read` staying false shows that neither building
  // the Reader nor the failing root check touches the stream.
  tar::Reader reader([&](std::span<char>) {
    read = true;
    return ReadResult{};
  });
  Error e = Unpack(reader, kRoot);
  EXPECT_EQ(e.message, "stat gettedPads/Qm.md: not a directory");
  EXPECT_FALSE(read);
  EXPECT_EQ(Describe("gettedPads"), "file:a file");
}

TEST_F(UnpackTest, RootNamesAreTakenCleaned) {
  // The caller's own path may climb or nest; the archive stays below it.
  stdfs::create_directory("gettedPads/nested");
  // Repeated slashes and "." elements are removed first, giving gettedPads/nested/Qm.md.
  ASSERT_FALSE(Run(TarBuilder().File("Qm", "n").End().str(), SIZE_MAX, "gettedPads//nested/./Qm.md"));
  EXPECT_EQ(Describe("gettedPads/nested/Qm.md"), "file:n");
  ASSERT_FALSE(Run(TarBuilder().File("Qm", "up").End().str(), SIZE_MAX, "gettedPads/../up.md"));
  EXPECT_EQ(Describe("up.md"), "file:up");
  // The root cleans to "up2". Dropping "R" leaves "../../x", which joined to "up2" climbs past it
  // to "../x", the path named in the message.
  Error e = Run(TarBuilder().Dir("R/").File("R/../../x", "").End().str(), SIZE_MAX, "gettedPads/../up2");
  EXPECT_EQ(e.message, "refusing entry \"R/../../x\": ../x lies outside up2");
  // Missing directories above the root are made for a directory, as its
  // parents would be, and never for a file.
  e = Run(TarBuilder().File("Qm", "").End().str(), SIZE_MAX, "gettedPads/new/Qm.md");
  EXPECT_EQ(e.message, "open gettedPads/new/Qm.md: no such file or directory");
  ASSERT_FALSE(Run(TarBuilder().Dir("R/").File("R/f", "f").End().str(), SIZE_MAX, "gettedPads/new/er/Qm.md"));
  EXPECT_EQ(Describe("gettedPads/new/er/Qm.md/f"), "file:f");
  // Once cleaned, none of these ends in a name that a file or directory could be given.
  for (const char* root : {"gettedPads/..", ".", "/"}) {
    e = Run(TarBuilder().File("Qm", "").End().str(), SIZE_MAX, root);
    EXPECT_NE(e.message.find("the path must end in a file name"), std::string::npos) << root << ": " << e.message;
  }
}

TEST_F(UnpackTest, FileSystemErrorsNameThePathAsTheUserSeesIt) {
  // Parents are not made for a file entry: "R/sub/" has no entry of its own, so opening the file
  // fails.
  Error e = Run(TarBuilder().Dir("R/").File("R/sub/a.txt", "").End().str());
  EXPECT_EQ(e.message, "open gettedPads/Qm.md/sub/a.txt: no such file or directory");
  stdfs::remove_all(kRoot);
  WriteFile(kRoot, "file");
  e = Run(TarBuilder().Dir("R/").End().str());
  EXPECT_EQ(e.message, "mkdir gettedPads/Qm.md: not a directory");
  stdfs::remove_all(kRoot);
  // A link does not replace an existing file, unlike a file entry, which does.
  e = Run(TarBuilder().Dir("R/").File("R/f", "").Symlink("R/f", "elsewhere").End().str());
  EXPECT_EQ(e.message, "symlink gettedPads/Qm.md/f: file exists");
  // Runs into the root left by the archive before it, which is accepted as an existing directory.
  e = Run(TarBuilder().Dir("R/").Dir("R/d/").File("R/d", "").End().str());
  EXPECT_EQ(e.message, "open gettedPads/Qm.md/d: is a directory");
  EXPECT_EQ(Describe(kRoot + "/d"), "dir");
  stdfs::remove_all("gettedPads");
  e = Run(TarBuilder().File("R", "").End().str());
  EXPECT_EQ(e.message, "open gettedPads/Qm.md: no such file or directory");
  EXPECT_EQ(TempFiles(), "");
}

TEST_F(UnpackTest, FileBytesGoOutInPiecesOfAtMost4096) {
  const std::string big(100000, 'b');
  const std::string archive = TarBuilder().File("R", big).End().str();
  ReadFn inner = MemorySource(archive);
  std::size_t largest = 0;
  // Measures the space the Reader offers, not the bytes returned, so header reads are held to the
  // bound as well as file data. The locals are captured by reference and must outlive the reader.
  tar::Reader reader([&](std::span<char> buf) {
    largest = std::max(largest, buf.size());
    return inner(buf);
  });
  ASSERT_FALSE(Unpack(reader, kRoot));
  EXPECT_EQ(Describe(kRoot), "file:" + big);
  EXPECT_LE(largest, 4096u);
}

// ---- A file being replaced is never torn ----------------------------------

TEST_F(UnpackTest, CutOffRetrievalKeepsTheOlderFileWhole) {
  const std::string content(20000, 'n');
  const std::string archive = TarBuilder().Dir("R/").File("R/done.txt", "done").File("R/big", content).End().str();
  stdfs::create_directory(kRoot);
  WriteFile(kRoot + "/big", "the older file");

  // Cut by the source failing, and by the stream ending, inside the data.
  Error e = Run(archive.substr(0, 2048 + 512 + 10000));
  EXPECT_NE(e.message.find("cut off inside the data of \"R/big\""), std::string::npos) << e.message;
  tar::Reader failing(MemorySource(archive, 1000, 2048 + 512 + 10000));
  e = Unpack(failing, kRoot);
  // The source's own error comes through unchanged, while a stream that merely ends gets the "cut
  // off" message naming the entry.
  EXPECT_EQ(e.message, "interrupted");

  EXPECT_EQ(Describe(kRoot + "/big"), "file:the older file");
  EXPECT_EQ(Describe(kRoot + "/done.txt"), "file:done") << "complete entries stay";
  // The unfinished copy of "big" must be gone after both failures, not merely left beside the
  // older file.
  EXPECT_EQ(TempFiles(), "");
  ASSERT_FALSE(Run(archive));
  EXPECT_EQ(Describe(kRoot + "/big"), "file:" + content);
}

// ---- Hostile archives ------------------------------------------------------

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// How many levels of directories named `piece` nest below `dir`, walked one
// component at a time since the path is longer than any path buffer.
std::size_t Depth(const std::string& dir, const std::string& piece) {
  std::size_t depth = 0;
  // For a/a below `dir` the two successful steps raise `depth` to 2 and the third openat fails, so
  // 2 is returned before another increment. If `dir` cannot be opened the loop never starts and
  // the result is 0.
  for (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0; ++depth) {
    // O_NOFOLLOW ends the count at a link, so only real directories are counted.
    int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(fd);
    fd = next;
    if (fd < 0) return depth;
  }
  return 0;
}

// Whether the file at the end of `pieces` below `dir` holds `content`.
bool DeepFileHolds(const std::string& dir, const std::vector<std::string>& pieces, const std::string& content) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Steps through all pieces but the last, which is the file. `pieces` must not be empty, since
  // back() is called on it below.
  for (std::size_t i = 0; fd >= 0 && i + 1 < pieces.size(); ++i) {
    int next = ::openat(fd, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = ::openat(fd, pieces.back().c_str(), O_RDONLY | O_NOFOLLOW);
  ::close(fd);
  if (file < 0) return false;
  // One byte more than expected, so a longer file is noticed: for "bottom" up to 7 bytes are read,
  // and a seventh makes the comparison fail.
  std::string got(content.size() + 1, '\0');
  const ssize_t n = ::read(file, got.data(), got.size());
  ::close(file);
  return n >= 0 && got.substr(0, static_cast<std::size_t>(n)) == content;
}

// One archive and what must hold afterwards. `error` is matched as a substring, and paths in
// `expect` are relative to the scratch directory.
struct HostileCase {
  const char* what;
  std::string first;    // unpacked into the same root before, and must succeed
  std::string archive;
  std::string error;    // a part of the message; empty: success
  std::map<std::string, std::string> expect = {};  // path -> Describe()
  // For results that Describe cannot reach, such as paths too long for a single system call. Null
  // means there is nothing more to check.
  std::function<bool()> check = nullptr;
};

// A name's first element gives way to the root, then the result is cleaned and judged. "R/../x"
// becomes gettedPads/x and is refused, while "R/../Qm.md/in" climbs out and back in and is
// accepted. In the GNU long name case 60 steps down and 62 up end two levels above the root,
// exactly at outside/victim.
std::vector<HostileCase> HostileCases() {
  const std::string P = kRoot + "/";
  // Returns an unfinished builder, so each use still has to add End().
  auto file = [](const std::string& name, const std::string& content = "evil") {
    return TarBuilder().File(name, content);
  };
  // Order matters inside the link cases: the link itself is created, and the next entry that would
  // pass through it is what gets refused. The size cases write to offset 124, the 12-byte tar size
  // field: all 0xff bytes read as a negative base-256 number, while 0x80 in front makes a positive
  // one too large to accept. The numbers in the type errors are the type byte's value, so '3' is
  // reported as 51.
  std::vector<HostileCase> cases = {
      {"climbing name", "", file("R/../x").End().str(), "refusing entry \"R/../x\": gettedPads/x lies outside gettedPads/Qm.md",
       {{"gettedPads/x", "missing"}}},
      {"climbing name in a tree", "", TarBuilder().Dir("R/").File("R/../../outside/victim", "evil").End().str(),
       "refusing entry \"R/../../outside/victim\": outside/victim lies outside", {{P + "outside", "missing"}}},
      {"climbing back into the root is inside", "", TarBuilder().Dir("R/").File("R/../Qm.md/in", "in").End().str(), "",
       {{P + "in", "file:in"}}},
      {"absolute names land inside", "",
       TarBuilder().Dir("/").Dir("/tmp/").File("/tmp/evil", "inside").End().str(), "",
       {{P + "tmp/evil", "file:inside"}}},
      {"absolute name climbing", "", TarBuilder().Dir("/").File("/../outside/victim", "evil").End().str(),
       "lies outside"},
      {"doubled slash cleans before joining", "", TarBuilder().Dir("R/").File("R//../x", "in").End().str(), "",
       {{P + "x", "file:in"}}},
      {"PAX path climbing", "",
       TarBuilder().Dir("R/").Pax({{"path", "R/" + Repeat("../", 5) + "outside/victim"}}).File("R/harmless", "evil").End().str(),
       "lies outside", {{P + "harmless", "missing"}}},
      {"GNU long name climbing", "",
       TarBuilder().Dir("R/").GnuLong('L', "R/" + Repeat("a/", 60) + Repeat("../", 62) + "outside/victim")
           .File("R/harmless", "evil").End().str(),
       "lies outside"},
      {"./../ as a directory", "", TarBuilder().Entry('5', "./../").End().str(),
       "refusing entry \"./../\": gettedPads lies outside gettedPads/Qm.md"},
      {"./../ before a file", "", TarBuilder().Dir("R/").File("./../x", "evil").End().str(), "lies outside",
       {{"gettedPads/x", "missing"}}},
      {"trailing slashes climbing", "", TarBuilder().Dir("R/").Dir("R/../..//").End().str(), "lies outside"},
      {"trailing slashes inside", "", TarBuilder().Dir("R///").Dir("R/a///").File("R/a//b", "b").End().str(), "",
       {{P + "a/b", "file:b"}}},
      {"link to outside, then a file through it", "",
       TarBuilder().Dir("R/").Symlink("R/l", "../../outside").File("R/l/victim", "evil").End().str(),
       "refusing entry \"R/l/victim\": gettedPads/Qm.md/l is a symbolic link", {{P + "l", "link:../../outside"}}},
      {"link to outside, then a directory and a link through it", "",
       TarBuilder().Dir("R/").Symlink("R/l", "../../outside").Dir("R/l/new/").End().str(), "is a symbolic link",
       {{"outside/new", "missing"}}},
      {"link to outside, then a link through it", "",
       TarBuilder().Dir("R/").Symlink("R/l", "../../outside").Symlink("R/l/victim2", "x").End().str(),
       "is a symbolic link"},
      {"link to outside, then a file over the link", "",
       TarBuilder().Dir("R/").Symlink("R/l", "../../outside/victim").File("R/l", "evil").End().str(),
       "refusing entry \"R/l\": gettedPads/Qm.md/l is a symbolic link"},
      {"link made by an earlier retrieval, then a file through it",
       TarBuilder().Dir("R/").Symlink("R/l", "../../outside").End().str(),
       TarBuilder().Dir("R/").File("R/l/victim", "evil").End().str(), "gettedPads/Qm.md/l is a symbolic link"},
      {"root made a link by an earlier retrieval, then a file into it",
       TarBuilder().Symlink("R", "../outside").End().str(), file("victim").End().str(),
       "refusing entry \"victim\": gettedPads/Qm.md is a symbolic link", {{kRoot, "link:../outside"}}},
      {"root made a link by an earlier retrieval, then a tree into it",
       TarBuilder().Symlink("R", "../outside").End().str(), TarBuilder().Dir("R/").File("R/victim", "evil").End().str(),
       "gettedPads/Qm.md is a symbolic link"},
      {"root made a link to a file by an earlier retrieval, then the file",
       TarBuilder().Symlink("R", "../outside/victim").End().str(), file("R").End().str(),
       "gettedPads/Qm.md is a symbolic link"},
      {"directory, then a link of the same name, then a file beneath", "",
       TarBuilder().Dir("R/").Dir("R/d/").Symlink("R/d", "../../outside").File("R/d/victim", "evil").End().str(),
       "symlink gettedPads/Qm.md/d: file exists", {{P + "d", "dir"}, {P + "d/victim", "missing"}}},
      {"link, then a directory of the same name, then a file beneath", "",
       TarBuilder().Dir("R/").Symlink("R/d", "../../outside").Dir("R/d/").File("R/d/victim", "evil").End().str(),
       "refusing entry \"R/d/\": gettedPads/Qm.md/d is a symbolic link"},
      {"entry-0 link stays a link, later entries cannot pass it", "",
       TarBuilder().Symlink("R", "../outside").File("R/victim", "evil").End().str(),
       "gettedPads/Qm.md is a symbolic link", {{kRoot, "link:../outside"}}},
      {"link chains are never followed", "",
       [] {
         TarBuilder b;
         b.Dir("R/");
         for (int i = 0; i < 10; ++i) {
           // Each target repeats the next link's name 400 times, so following l0 would multiply
           // the work at every level. The target is 1200 bytes or more, beyond the header's link
           // field, so it travels in the PAX record and the header's own is left empty.
           b.Pax({{"linkpath", Repeat("l" + std::to_string(i + 1) + "/", 400)}}).Symlink("R/l" + std::to_string(i), "");
         }
         // The refusal must name l0, the first link met, which shows that the chain was not
         // entered.
         return b.File("R/l0/x", "evil").End().str();
       }(),
       "refusing entry \"R/l0/x\": gettedPads/Qm.md/l0 is a symbolic link"},
      {"link target longer than a path may be", "",
       TarBuilder().Dir("R/").Pax({{"linkpath", std::string(5000, 't')}}).Symlink("R/long", "").End().str(),
       "symlink gettedPads/Qm.md/long: file name too long"},
      {"name piece longer than a name may be", "",
       TarBuilder().Dir("R/").Pax({{"path", "R/new/" + std::string(300, 'n') + "/"}}).Dir("R/x/").End().str(),
       "mkdir gettedPads/Qm.md/new/" + std::string(300, 'n') + ": file name too long", {{P + "new", "missing"}}},
      {"hard link at entry 0", "", TarBuilder().Entry('1', "R", "/etc/passwd").End().str(),
       "unrecognized tar header type: 49", {{kRoot, "missing"}}},
      {"character device", "", TarBuilder().Dir("R/").Entry('3', "R/tty").End().str(), "unrecognized tar header type: 51",
       {{P + "tty", "missing"}}},
      {"block device", "", TarBuilder().Dir("R/").Entry('4', "R/sda").End().str(), "unrecognized tar header type: 52"},
      {"FIFO", "", TarBuilder().Dir("R/").Entry('6', "R/fifo").End().str(), "unrecognized tar header type: 54"},
      {"contiguous file", "", TarBuilder().Dir("R/").Add(Header("R/c").Type('7'), "c").End().str(),
       "unrecognized tar header type: 55"},
      {"type-zero file", "", TarBuilder().Dir("R/").Add(Header("R/f").Type('\0'), "f").End().str(),
       "unrecognized tar header type: 0", {{P + "f", "missing"}}},
      {"global header", "", TarBuilder().Add(Header("pax_global_header").Type('g'), "11 path=x\n").File("R", "").End().str(),
       "unrecognized tar header type: 103", {{kRoot, "missing"}}},
      {"high type byte", "", TarBuilder().Entry('\xff', "R").End().str(), "unrecognized tar header type: 255"},
      {"size larger than the stream", "",
       TarBuilder().Dir("R/").Add(Header("R/f").Size(100000)).Data("abc").End().str(), "cut off inside the data of \"R/f\"",
       {{P + "f", "missing"}}},
      {"negative size", "",
       TarBuilder().Dir("R/").Add(Header("R/f").Tweak([](char* b) { std::memset(b + 124, 0xff, 12); })).End().str(),
       "negative size", {{P + "f", "missing"}}},
      {"base-256 huge size", "",
       TarBuilder().Dir("R/").Add(Header("R/f").Tweak([](char* b) { std::memset(b + 124, 0xff, 12); b[124] = '\x80'; }))
           .End().str(),
       "invalid size field"},
      {"damaged checksum", "",
       TarBuilder().Dir("R/").Add(Header("R/f").Damage([](char* b) { b[5] = 'X'; }), "f").End().str(),
       "checksum mismatch", {{P + "f", "missing"}}},
      {"truncated header", "", TarBuilder().Dir("R/").Raw(std::string(100, 'h')).str(), "cut off inside the header at offset 512"},
      {"truncated data", "", TarBuilder().Dir("R/").File("R/f", std::string(3000, 'f')).str().substr(0, 2048),
       "cut off inside the data of \"R/f\"", {{P + "f", "missing"}}},
      {"NUL in a header name ends it", "",
       TarBuilder().Dir("R/").Add(Header(std::string("R/a\0/../../../outside/victim", 28)), "a").End().str(), "",
       {{P + "a", "file:a"}}},
      {"NUL in a PAX path", "",
       TarBuilder().Dir("R/").Pax({{"path", std::string("R/a\0/../../x", 12)}}).File("R/b", "").End().str(),
       "path holds a NUL byte"},
      {"NUL in a GNU long name", "",
       TarBuilder().Dir("R/").GnuLong('L', std::string("R/a\0/../../x", 12)).File("R/b", "").End().str(),
       "holds a NUL byte"},
      {"newline and escape bytes in names", "",
       TarBuilder().Dir("R/").File("R/line\nbreak", "nl").File("R/..\n", "dots").Dir("R/\x1b[2J/").End().str(), "",
       {{P + "line\nbreak", "file:nl"}, {P + "..\n", "file:dots"}, {P + "\x1b[2J", "dir"}}},
      {"escape bytes stay as stored, for the printing to make safe", "",
       TarBuilder().Dir("R/").File("R/\x1b[31m/x", "").End().str(),
       "open gettedPads/Qm.md/\x1b[31m/x: no such file or directory"},
      {"a lone CSI byte of 8-bit terminals stays as stored too", "",
       TarBuilder().Dir("R/").File("R/\x9b" "31m\xc3\xa9/x", "").End().str(),
       "open gettedPads/Qm.md/\x9b" "31m\xc3\xa9/x: no such file or directory"},
      {"GNU long link target to outside, then a file through it", "",
       TarBuilder().Dir("R/").GnuLong('K', Repeat("../", 40) + "outside").Symlink("R/l", "").File("R/l/victim", "evil")
           .End().str(),
       "gettedPads/Qm.md/l is a symbolic link"},
      {"PAX size larger than the stream", "",
       TarBuilder().Dir("R/").Pax({{"size", "1000000"}}).File("R/f", "abc").End().str(), "cut off inside the data",
       {{P + "f", "missing"}}},
      {"the same name twice: the second replaces the first whole", "",
       TarBuilder().Dir("R/").File("R/f", std::string(5000, '1')).File("R/f", "2").End().str(), "",
       {{P + "f", "file:2"}}},
      {"a file, then a directory of the same name", "",
       TarBuilder().Dir("R/").File("R/f", "f").Dir("R/f/").End().str(), "mkdir gettedPads/Qm.md/f: not a directory",
       {{P + "f", "file:f"}}},
      {"a regular file whose PAX path ends in a slash", "",
       TarBuilder().Dir("R/").Pax({{"path", "R/d/"}}).File("R/ignored", "x").End().str(), "",
       {{P + "d", "file:x"}}},
  };

  // Thousands of levels, in one entry and one level per entry.
  std::vector<std::string> deepA(3000, "a");
  // The list now spells out the path of the file "f" below 3000 directories, in the form
  // DeepFileHolds takes.
  deepA.push_back("f");
  TarBuilder deep;
  // A single directory entry has to create all 3000 levels. Its path is over 6000 bytes, more than
  // Linux accepts in one system call.
  deep.Dir("R/").Pax({{"path", "R/" + Repeat("a/", 3000)}}).Dir("R/ignored/");
  deep.Pax({{"path", "R/" + Repeat("a/", 3000) + "f"}}).File("R/ignored", "bottom");
  // The same kind of nesting, one level per entry. The paths alone add up to over 2 MB, which
  // pushes this archive past the size limit for byte-by-byte reading in the test below.
  for (int i = 1; i <= 1500; ++i) deep.Pax({{"path", "R/" + Repeat("b/", i)}}).Dir("R/ignored/");
  cases.push_back({"nesting thousands of levels deep", "", deep.End().str(), "", {},
                   [deepA] {
                     // `deepA` is captured by copy because the check runs after this function has
                     // returned.
                     return Depth(kRoot, "a") == 3000 && Depth(kRoot, "b") == 1500 &&
                            DeepFileHolds(kRoot, deepA, "bottom");
                   }});
  return cases;
}

TEST_F(UnpackTest, HostileArchivesStayInsideTheRoot) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.what);
    // Taken before `first` runs, so anything the preparing archive leaves outside the root is
    // caught too. The root is left out since it is expected to change.
    const auto outsideBefore = Tree(".", kRoot);
    if (!c.first.empty()) {
      Error e = Run(c.first);
      ASSERT_FALSE(e) << e.message;
    }
    // One byte at a time puts a read boundary at every position of the small archives. The deep
    // one would need millions of reads that way, so it gets the largest chunk.
    Error e = Run(c.archive, c.archive.size() < 65536 ? 1 : SIZE_MAX);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message;
    } else {
      EXPECT_NE(e.message.find(c.error), std::string::npos) << e.message;
    }
    EXPECT_EQ(Tree(".", kRoot), outsideBefore) << "something changed outside the root";
    // The snapshot is retaken for each case, so this fixed text catches damage that an earlier
    // case did and the snapshot would take for normal.
    EXPECT_EQ(Describe("outside/victim"), "file:precious");
    for (const auto& [path, what] : c.expect) EXPECT_EQ(Describe(path), what) << path;
    if (c.check) {
      EXPECT_TRUE(c.check());
    }
    // Has to run while the root still exists, as temporary files left inside it would vanish with
    // the removal below.
    EXPECT_EQ(TempFiles(), "");
    // A root left behind would become the starting point of the next case, so a failed removal
    // ends the test.
    ASSERT_EQ(std::system(("rm -rf '" + kRoot + "'").c_str()), 0);
  }
}

}  // namespace
}  // namespace quillcast
