// The retrieval dialogue run in this process, its standard input and output
// on pipes, against a fake node: what option 2 takes and where it says the
// content went.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dialogues.h"
#include "fake_http.h"
#include "fake_node.h"
#include "scratch_dir.h"

namespace {

// Standard input and output of this process on pipes for as long as it
// lives; answers are written as a person types them, and the input stays
// open, since the console's one reader takes an end of input as final.
class Conversation {
 public:
  Conversation() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    savedIn_ = ::dup(STDIN_FILENO);
    savedOut_ = ::dup(STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(out[1]);
    answers_ = in[1];
    said_ = out[0];
    ::fcntl(said_, F_SETFL, O_NONBLOCK);
  }
  ~Conversation() {
    ::dup2(savedIn_, STDIN_FILENO);
    ::dup2(savedOut_, STDOUT_FILENO);
    for (int fd : {savedIn_, savedOut_, answers_, said_}) ::close(fd);
  }

  // Types `answer`, runs `dialogue` and gives what it printed.
  std::string Run(const std::string& answer, const std::function<void()>& dialogue) {
    EXPECT_EQ(::write(answers_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    dialogue();
    // All of it is in the pipe by now: the console writes unbuffered.
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(said_, buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
    return printed;
  }

 private:
  int savedIn_ = -1, savedOut_ = -1, answers_ = -1, said_ = -1;
};

TEST(RetrievalDialogueTest, ContentPathsAreTakenAndThePathStoredIsShown) {
  ScratchDir dir;
  fake::Node node;
  fake::Server server(node.handler());
  quillcast::Options options;
  options.node.port = server.port();
  struct Case {
    std::string typed, argument, stored;
  } cases[] = {
      {"QmGot", "QmGot", "gettedPads/QmGot.md"},
      {"/ipfs/QmDir/sub/file.txt", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt", "gettedPads/file.txt.md"},
      {"ipns://k51notes/", "QmNamed", "gettedPads/k51notes.md"},
      {"QmDir/a b.txt", "%2Fipfs%2FQmDir%2Fa+b.txt", "gettedPads/a b.txt.md"},
  };
  // A name is resolved first, to what it points at now.
  node.Then("name/resolve", {fake::Send(fake::Response(200, "application/json", R"({"Path":"/ipfs/QmNamed"})"))});
  Conversation talk;
  for (const auto& c : cases) {
    std::string printed = talk.Run(c.typed + "\n", [&] { console::hashToFile(options); });
    EXPECT_EQ(printed, "\tEnter the IPFS hash: \u2714 File downloaded from IPFS network\nFile stored in: " + c.stored +
                           "\n");
    EXPECT_EQ(server.requests().back().query(), "arg=" + c.argument + "&encoding=json&stream-channels=true");
    EXPECT_EQ(ScratchDir::Read(c.stored), "got\n") << c.typed;
  }
  // A text that would leave gettedPads is refused before anything is sent,
  // and shown once: the library does not print a refusal of its arguments.
  std::size_t sent = server.requests().size();
  std::string printed = talk.Run("../escaped\n", [&] { console::hashToFile(options); });
  EXPECT_EQ(printed, "\tEnter the IPFS hash: not a content path: ../escaped\n");
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists("escaped.md"));
}

}  // namespace
