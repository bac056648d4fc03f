// The texts `get` takes to name content, and the names keys may have.
#include "retrieve/content_path.h"

#include <gtest/gtest.h>

#include "quillcast/quillcast.h"

namespace {

using quillcast::ContentPath;
using quillcast::ErrorKind;
using quillcast::ParseContentPath;

// A bare root without segments goes to the node alone, while an IPNS root or one with segments
// goes as a path rebuilt from the parsed parts. "QmDir/sub//file.txt" therefore loses its empty
// segment and becomes "/ipfs/QmDir/sub/file.txt", to be saved as "file.txt".
TEST(ContentPathTest, EveryFormGivesTheNodeItsPathAndTheLocalNameItsLastSegment) {
  struct Case {
    std::string text;
    bool ipns;
    std::string root;
    std::vector<std::string> segments;
    std::string nodeArgument;
    std::string localName;
  } cases[] = {
      // A plain hash reaches the node as it was typed, whatever it holds.
      {"QmHash", false, "QmHash", {}, "QmHash", "QmHash"},
      {"Qm1 ", false, "Qm1 ", {}, "Qm1 ", "Qm1 "},
      {"notahash?x=1&y", false, "notahash?x=1&y", {}, "notahash?x=1&y", "notahash?x=1&y"},
      {"QmHash/", false, "QmHash", {}, "QmHash", "QmHash"},
      {"/ipfs/QmHash", false, "QmHash", {}, "QmHash", "QmHash"},
      {"ipfs://QmHash/", false, "QmHash", {}, "QmHash", "QmHash"},
      {"/ipfs/QmDir/sub/file.txt", false, "QmDir", {"sub", "file.txt"}, "/ipfs/QmDir/sub/file.txt", "file.txt"},
      {"ipfs://bafyDir/sub/", false, "bafyDir", {"sub"}, "/ipfs/bafyDir/sub", "sub"},
      {"QmDir/sub//file.txt", false, "QmDir", {"sub", "file.txt"}, "/ipfs/QmDir/sub/file.txt", "file.txt"},
      {"/ipns/k51name", true, "k51name", {}, "/ipns/k51name", "k51name"},
      {"/ipns/example.org/notes/", true, "example.org", {"notes"}, "/ipns/example.org/notes", "notes"},
      {"ipns://k51name/a b/Grüße.txt", true, "k51name", {"a b", "Grüße.txt"}, "/ipns/k51name/a b/Grüße.txt",
       "Grüße.txt"},
      // A host whose second label is "ipfs" but whose first is no CID is a
      // gateway of the path form.
      {"https://gateway.ipfs.io/ipfs/QmDir/sub/file.txt", false, "QmDir", {"sub", "file.txt"},
       "/ipfs/QmDir/sub/file.txt", "file.txt"},
      {"https://bafyqqq.ipns.example/ipns/k51name/a", true, "k51name", {"a"}, "/ipns/k51name/a", "a"},
  };
  for (const Case& c : cases) {
    ContentPath path;
    // An Error tests true when it holds a failure. ASSERT ends the test here because the fields of
    // a refused text would mean nothing.
    ASSERT_FALSE(ParseContentPath(c.text, path)) << c.text;
    EXPECT_EQ(path.ipns, c.ipns) << c.text;
    EXPECT_EQ(path.root, c.root) << c.text;
    EXPECT_EQ(path.segments, c.segments) << c.text;
    EXPECT_EQ(path.NodeArgument(), c.nodeArgument) << c.text;
    EXPECT_EQ(path.LocalName(), c.localName) << c.text;
  }
}

// Dot segments are refused wherever they stand, even where "a/../../b" might be resolved, and
// prefixes must match exactly, case included.
TEST(ContentPathTest, TextsThatNameNoContentAreRefused) {
  const std::string refused[] = {
      "", "/", "//", "/ipfs", "/ipfs/", "/ipns//", "ipfs://", "ipns:///",
      ".", "..", "../escaped", "./QmHash", "QmHash/..", "QmHash/../x", "/ipfs/QmHash/./a", "ipns://k51/a/../../b",
      "/ipfs/..", "/home/user/notes", "//ipfs/QmHash", "/ipfsQmHash", "/IPFS/QmHash",
      std::string("Qm\0x", 4), std::string("/ipfs/QmDir/a\0", 14),
  };
  // The two texts built with an explicit length keep their NUL, which a plain literal would cut
  // off: "Qm\0x" is four bytes.
  for (const std::string& text : refused) {
    ContentPath path;
    // A marker value shows that a refusal leaves the caller's path as it was.
    path.root = "untouched";
    quillcast::Error err = ParseContentPath(text, path);
    EXPECT_EQ(err.kind, ErrorKind::kInvalidArgument) << text;
    // The message repeats the whole text, so even an embedded NUL has to come through.
    EXPECT_EQ(err.message, "not a content path: " + text);
    EXPECT_EQ(path.root, "untouched") << text;
  }
}

// A key starts with a letter, digit or underscore; dots and hyphens may only follow, so "a.."
// passes and "..a" fails.
TEST(KeyNameTest, LettersDigitsAndThreeMarksUpToSixtyFour) {
  for (const std::string& key : std::vector<std::string>{"self", "notes", "a", "Pad-2026_v1.2", "a..", "a.b", "_", std::string(64, 'k')}) {
    EXPECT_TRUE(quillcast::IsKeyName(key)) << key;
  }
  // Both sides of the length limit are tried: 64 bytes pass above, 65 fail here.
  for (const std::string& key : std::vector<std::string>{"", ".", "..", "..a", ".hidden", "-notes", "-", "a b", "a/b", "ä", "a:b", "a\n", "k\x1b[31m",
                          std::string(65, 'k'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(quillcast::IsKeyName(key)) << key;
  }
}

}  // namespace
