// quillcast-cli as its users meet it: whole transcripts through pipes and a
// pseudo-terminal, against a fake pad server and a fake node on port 5001.
// Runs in a private network namespace.
#include <gtest/gtest.h>

#include "cli_run.h"
#include "fake_http.h"
#include "node_answers.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

const std::string kFormats = "\tAvailable formats:\n\t\t- md (by default)\n\t\t- txt\n\t\t- html\n\t\t- pdf\n\t\t- odt\n";
const std::string kPublish = "selected 1 - Pad Link to IPFS\n\tEnter the pad link: " + kFormats + "\tEnter the pad format: ";
const std::string kExit = "selected 0 - exit cli\n";

std::string Blue(const std::string& s) { return "\x1b[34m" + s + "\n\x1b[0m"; }
std::string Green(const std::string& s) { return "\x1b[32m" + s + "\n\x1b[0m"; }
std::string Red(const std::string& s) { return "\x1b[31m" + s + "\n\x1b[0m"; }

// Splits a transcript into its start-up and what follows the first menu.
std::pair<std::string, std::string> AfterStartUp(const std::string& out) {
  auto at = out.find(kMenu);
  if (at == std::string::npos) return {out, ""};
  return {out.substr(0, at), out.substr(at + kMenu.size())};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

class CliTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(CliTest, StartUpBannerVersionAndHomePage) {
  CliRun run = RunCli("0\n");
  EXPECT_EQ(run.status, 3);
  auto [startUp, rest] = AfterStartUp(run.out);
  EXPECT_EQ(rest, kExit);
  std::vector<std::string> lines = Lines(startUp);
  ASSERT_EQ(lines.size(), 16u) << startUp;
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 8; ++i) EXPECT_FALSE(lines[i].empty()) << "lettering line " << i;
  EXPECT_EQ(lines[6].substr(lines[6].size() - 7), "  - cli");
  EXPECT_EQ(lines[9], "\t\t");
  EXPECT_EQ(lines[10], "\t\t\t\t\t\t\tv0.0.1");
  EXPECT_EQ(lines[11].rfind("https://", 0), 0u) << lines[11];
  EXPECT_EQ(lines[12] + lines[13] + lines[14], "");
  EXPECT_EQ(lines[15], "Please select command number");
  EXPECT_EQ(run.err, "");
}

TEST_F(CliTest, MenuAnswersAreTrimmedOfUnicodeSpaceAndMustBeOneCharacter) {
  struct Case {
    std::string answer;
    bool exits;
  } cases[] = {
      {"0", true},          {" 0 ", true},           {"0\r", true},   {"\t0\x0b", true},
      {"\xC2\xA0" "0\xE3\x80\x80", true},             {"\xE2\x80\xA9" "0\xC2\x85", true},
      {"", false},          {"00", false},           {"01", false},   {" 0x", false},
      {"0 2", false},       {"o", false},            {"\xC2\xA1" "0", false},
  };
  for (const auto& c : cases) {
    CliRun run = RunCli(c.answer + "\n0\n");
    EXPECT_EQ(run.status, 3);
    std::string rest = AfterStartUp(run.out).second;
    EXPECT_EQ(rest, c.exits ? kExit : "Invalid option\n" + kMenu + kExit) << "answer \"" << c.answer << "\"";
  }
}

TEST_F(CliTest, EndOfInputLeavesAsOptionZeroDoes) {
  for (const char* input : {"", "\n", "02"}) {
    CliRun run = RunCli(input);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 3) << input;
    std::string rest = AfterStartUp(run.out).second;
    std::string expected = std::string(input).empty() ? kExit : "Invalid option\n" + kMenu + kExit;
    EXPECT_EQ(rest, expected) << "input \"" << input << "\"";
  }
}

TEST_F(CliTest, AnswerLongerThanTheBufferIsReadWhole) {
  CliRun run = RunCli(std::string(10000, ' ') + "0" + std::string(5000, '\t') + "\n");
  EXPECT_EQ(AfterStartUp(run.out).second, kExit);
  CliRun longInvalid = RunCli(std::string(9000, 'x') + "\n0\n");
  EXPECT_EQ(AfterStartUp(longInvalid.out).second, "Invalid option\n" + kMenu + kExit);
}

TEST_F(CliTest, PublishesThroughAPipeWithAnswersTypedAhead) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/markdown", "# pad\n"))}));
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmHash1"})"))}),
                    fake::NodePort());
  CliRun run = RunCli("1\n" + pad.url("/p/notes") + "\n\n0\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(AfterStartUp(run.out).second,
            kPublish + "\u2714 File added to IPFS network\nIPFS hash: QmHash1\n" + kMenu + kExit);
  EXPECT_EQ(pad.requests().at(0).target, "/p/notes/export/markdown");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "# pad\n");
}

// A link copied from a browser's address bar: the export goes on the
// path, before the query; the fragment stays in the browser.
TEST_F(CliTest, PadLinksAsABrowserShowsThem) {
  struct Case {
    std::string path, target, localCopy;
  } cases[] = {
      {"/p/alpha", "/p/alpha/export/txt", "alpha.txt"},
      {"/p/alpha?showChat=false", "/p/alpha/export/txt?showChat=false", "alpha.txt"},
      {"/p/alpha#L2", "/p/alpha/export/txt", "alpha.txt"},
      {"/p/alpha?showChat=false&lang=de#L2", "/p/alpha/export/txt?showChat=false&lang=de", "alpha.txt"},
      {"/p/alpha#L2?x=1", "/p/alpha/export/txt", "alpha.txt"},
      {"/p/alpha/?x=1", "/p/alpha//export/txt?x=1", ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "alpha text\n"))}));
    fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmAlpha"})"))}),
                      fake::NodePort());
    CliRun run = RunCli("1\n" + pad.url(c.path) + "\ntxt\n0\n");
    EXPECT_EQ(AfterStartUp(run.out).second,
              kPublish + "\u2714 File added to IPFS network\nIPFS hash: QmAlpha\n" + kMenu + kExit);
    ASSERT_EQ(pad.requests().size(), 1u);
    EXPECT_EQ(pad.requests()[0].target, c.target);
    EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{c.localCopy});
    ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
    EXPECT_NE(node.requests().at(0).body.find("filename=\"" + c.localCopy + "\""), std::string::npos);
    std::filesystem::remove_all("addedPads");
  }
}

// A link of another scheme, or none, is refused before anything is made
// or sent; an http link is one in any case.
TEST_F(CliTest, PadLinksOfOtherSchemesAreRefused) {
  const std::string refused = "the pad link must begin with http:// or https://";
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmUpper"})"))}),
                    fake::NodePort());
  for (const std::string& link : {std::string("ftp://") + pad.hostPort() + "/p/x", pad.hostPort() + "/p/x",
                                  std::string(), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(link);
    CliRun run = RunCli("1\n" + link + "\ntxt\n0\n");
    EXPECT_EQ(AfterStartUp(run.out).second, kPublish + refused + "\n" + refused + "\n" + kMenu + kExit);
    EXPECT_EQ(run.status, 3);
    EXPECT_FALSE(std::filesystem::exists("addedPads"));

    CliOptions oneShot;
    oneShot.args = {"add", link};
    CliRun add = RunCli("", oneShot);
    EXPECT_EQ(add.out, "");
    EXPECT_EQ(add.err, refused + "\n");
    EXPECT_EQ(add.status, 2) << "a wrong argument; nothing was sent";
    EXPECT_FALSE(std::filesystem::exists("addedPads"));
  }
  EXPECT_EQ(pad.acceptedConnections(), 0u);
  EXPECT_EQ(node.acceptedConnections(), 0u);

  CliRun upper = RunCli("1\nHTTP://" + pad.hostPort() + "/p/upper\ntxt\n0\n");
  EXPECT_EQ(AfterStartUp(upper.out).second,
            kPublish + "\u2714 File added to IPFS network\nIPFS hash: QmUpper\n" + kMenu + kExit);
  EXPECT_EQ(ScratchDir::Read("addedPads/upper.txt"), "x");
}

TEST_F(CliTest, FormatAnswers) {
  struct Case {
    std::string answer, exportName, localCopy;
    bool warned;
  } cases[] = {
      {"pdf", "pdf", "addedPads/notes.pdf", false},
      {"", "markdown", "addedPads/notes.md", false},
      {"PDF", "markdown", "addedPads/notes.md", true},
      {" txt", "markdown", "addedPads/notes.md", true},
      {"txt\r", "markdown", "addedPads/notes.md", true},
  };
  for (const auto& c : cases) {
    fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
    fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmF"})"))}),
                      fake::NodePort());
    CliRun run = RunCli("1\n" + pad.url("/p/notes") + "\n" + c.answer + "\n0\n");
    std::string warning = c.warned ? "\t\twrong format, using md format\n" : "";
    EXPECT_EQ(AfterStartUp(run.out).second,
              kPublish + warning + "\u2714 File added to IPFS network\nIPFS hash: QmF\n" + kMenu + kExit)
        << c.answer;
    EXPECT_EQ(pad.requests().at(0).target, "/p/notes/export/" + c.exportName);
    EXPECT_TRUE(std::filesystem::exists(c.localCopy));
  }
}

TEST_F(CliTest, FailuresShowPlainThenAgainAndTheMenuGoesOn) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  // No node: the transport error, twice.
  CliRun noNode = RunCli("1\n" + pad.url("/p/notes") + "\ntxt\n0\n");
  std::string rest = AfterStartUp(noNode.out).second;
  ASSERT_EQ(rest.rfind(kPublish, 0), 0u);
  std::string shown = rest.substr(kPublish.size());
  std::size_t nl = shown.find('\n');
  std::string message = shown.substr(0, nl);
  EXPECT_NE(message.find("; no IPFS node answered at 127.0.0.1:5001 (start one with " QUILLCAST_SOURCE_DIR "/scripts/start --node, or `ipfs daemon`)"), std::string::npos) << message;
  EXPECT_EQ(shown, message + "\n" + message + "\n" + kMenu + kExit);
  EXPECT_EQ(noNode.status, 3);

  // No hash in the answer.
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", ""))}), fake::NodePort());
  CliRun empty = RunCli("1\n" + pad.url("/p/notes") + "\n\n0\n");
  EXPECT_EQ(AfterStartUp(empty.out).second,
            kPublish + "no results received\nno results received\n" + kMenu + kExit);
}

TEST_F(CliTest, ColourOnATerminalUnlessTermIsDumbOrNoColourIsSet) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmC\u001b[2J"})"))}),
                    fake::NodePort());
  CliOptions terminal;
  terminal.terminal = true;
  terminal.env = {"TERM=xterm", "NO_COLOR"};
  CliRun run = RunCli("1\n" + pad.url("/p/notes") + "\n\n1\nhttp://127.0.0.1:1/p/x\n\n0\n", terminal);
  EXPECT_EQ(run.status, 3);
  auto [startUp, rest] = AfterStartUp(run.out);
  EXPECT_EQ(startUp.rfind("\x1b[34m\n", 0), 0u);
  EXPECT_NE(startUp.find("\t\t\n\x1b[0m\t\t\t\t\t\t\tv0.0.1\n\x1b[34mhttps://"), std::string::npos);
  EXPECT_NE(startUp.find("\n\x1b[0m\n\n\nPlease select command number"), std::string::npos);
  // A peer's control characters are shown, never obeyed.
  std::string published = kPublish + Green("\u2714 File added to IPFS network") + "IPFS hash: " + Blue("QmC\\x1b[2J");
  ASSERT_EQ(rest.rfind(published + kMenu, 0), 0u) << rest;
  std::string failure = rest.substr(published.size() + kMenu.size());
  std::string message = failure.substr(kPublish.size(), failure.find('\n', kPublish.size()) - kPublish.size());
  EXPECT_EQ(failure, kPublish + message + "\n" + Red(message) + kMenu + kExit);

  for (const char* term : {"TERM=dumb", "NO_COLOR=1", "NO_COLOR=no"}) {
    CliOptions dumb = terminal;
    dumb.env.push_back(term);
    CliRun plain = RunCli("0\n", dumb);
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << term;
  }
  // Only exactly "dumb" turns colour off, and NO_COLOR only when not empty.
  for (const char* term : {"TERM=Dumb", "TERM=", "TERM", "NO_COLOR="}) {
    CliOptions other = terminal;
    other.env.push_back(term);
    CliRun coloured = RunCli("0\n", other);
    EXPECT_EQ(coloured.out.rfind("\x1b[34m", 0), 0u) << term;
  }
}

TEST_F(CliTest, RetrievalDialogue) {
  const std::string kRetrieve = "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: ";
  const std::string archive = fake::FileArchive("Qm1 ", "content");
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", archive))}), fake::NodePort());
  // An empty answer names no content: refused before any request, and
  // shown once, as the library prints no refusal of its arguments.
  CliRun run = RunCli("2\nQm1 \n2\n\n0\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(AfterStartUp(run.out).second,
            kRetrieve + "\u2714 File downloaded from IPFS network\nFile stored in: gettedPads/Qm1 .md\n" + kMenu +
                kRetrieve + "not a content path: \n" + kMenu + kExit);
  EXPECT_EQ(ScratchDir::Read("gettedPads/Qm1 .md"), "content");
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0].query(), "arg=Qm1+&encoding=json&stream-channels=true");
}

// A peer's words are escaped once, where they are printed, in the library's
// line and in the console's copy alike; what the user typed is shown as
// typed.
TEST_F(CliTest, PeerTextIsShownSafeAndTypedTextAsTyped) {
  const std::string kRetrieve = "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: ";
  const std::string archive = quillcast::testing::TarBuilder().File("Qm", "typed\n").End().str();
  fake::Server node([&archive](const fake::Request& req) {
    if (req.query().rfind("arg=QmBad&", 0) == 0) {
      return fake::Script{fake::Send(fake::Response(500, "text/plain", "\x1b]0;owned\x07 \xc2\x9b" "2J\\x1b"))};
    }
    return fake::Script{fake::Send(fake::Response(200, "application/x-tar", archive))};
  }, fake::NodePort());
  const std::string typed = "Qm\x1b[1m";
  CliRun run = RunCli("2\nQmBad\n2\n" + typed + "\n0\n");
  const std::string shown = "get: \\x1b]0;owned\\x07 \\u009b2J\\x1b";
  EXPECT_EQ(AfterStartUp(run.out).second,
            kRetrieve + shown + "\n" + shown + "\n" + kMenu + kRetrieve +
                "\u2714 File downloaded from IPFS network\nFile stored in: gettedPads/" + typed + ".md\n" + kMenu + kExit);
  EXPECT_EQ(run.err, "");
}

TEST_F(CliTest, VersionHelpAndUnknownArguments) {
  CliOptions version;
  version.args = {"--version"};
  CliRun v = RunCli("", version);
  EXPECT_EQ(v.out, "quillcast-cli (quillcast) v" QUILLCAST_VERSION "\n");
  EXPECT_EQ(v.status, 0);

  CliOptions help;
  help.args = {"--help"};
  CliRun h = RunCli("", help);
  EXPECT_EQ(h.status, 0);
  std::vector<std::string> lines = Lines(h.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Home page: https://", 0), 0u);

  CliOptions bad;
  bad.args = {"--frobnicate"};
  CliRun b = RunCli("", bad);
  EXPECT_EQ(b.status, 2);
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.err.rfind("quillcast-cli: unknown option '--frobnicate'\nUsage: ", 0), 0u) << b.err;
}

}  // namespace
