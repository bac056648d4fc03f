// Reading the command line, without starting the program for each case: what
// the commands for scripts take, and every value they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help.h"
#include "interface.h"
#include "invocation.h"

namespace {

using namespace std::chrono_literals;

// Reads `args` as the words after the program name.
std::optional<UsageError> Read(std::vector<std::string> args, Invocation& out) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ReadArguments(argv, out);
}

TEST(InvocationTest, TheCommandsForScriptsTakeTheirOptions) {
  Invocation in;
  ASSERT_FALSE(Read({"watch", "http://pad/p/notes"}, in));
  EXPECT_EQ(in.action, Action::kWatch);
  EXPECT_EQ(in.operand, "http://pad/p/notes");
  EXPECT_EQ(in.format, "md");
  EXPECT_EQ(in.every, 60s);
  EXPECT_FALSE(in.name);
  EXPECT_FALSE(in.json);
  EXPECT_EQ(in.timeout, 0ms);
  EXPECT_EQ(in.cidVersion, 0);

  ASSERT_FALSE(Read({"watch", "--every", "0.2", "--name=notes", "--format", "txt", "--json", "--timeout", "2.5",
                     "--cid-version", "1", "--api", "/ip4/127.0.0.1/tcp/5002", "http://pad/p/notes"},
                    in));
  EXPECT_EQ(in.every, 200ms);
  EXPECT_EQ(in.name, "notes");
  EXPECT_EQ(in.format, "txt");
  EXPECT_TRUE(in.json);
  EXPECT_EQ(in.timeout, 2500ms);
  EXPECT_EQ(in.cidVersion, 1);
  EXPECT_EQ(in.api, "/ip4/127.0.0.1/tcp/5002");

  ASSERT_FALSE(Read({"add", "http://pad/p/notes", "--name", "self", "--cid-version=0", "--json"}, in));
  EXPECT_EQ(in.action, Action::kAdd);
  EXPECT_EQ(in.name, "self");
  EXPECT_EQ(in.cidVersion, 0);
  EXPECT_TRUE(in.json);

  ASSERT_FALSE(Read({"get", "--timeout=0.001", "--json", "/ipns/k51qzi5uqu5d/notes.md"}, in));
  EXPECT_EQ(in.action, Action::kGet);
  EXPECT_EQ(in.timeout, 1ms);
  EXPECT_TRUE(in.json);
  EXPECT_EQ(in.operand, "/ipns/k51qzi5uqu5d/notes.md");

  // The last of each is the one that counts, as for --format.
  ASSERT_FALSE(Read({"watch", "--every", "5", "--every", "0.05", "--name", "a", "--name", "b", "x"}, in));
  EXPECT_EQ(in.every, 50ms);
  EXPECT_EQ(in.name, "b");
}

TEST(InvocationTest, SecondsAreDecimals) {
  struct Case {
    const char* text;
    std::chrono::milliseconds every;
  } cases[] = {
      {"0.05", 50ms},      {"0.050", 50ms},     {"0.0500001", 50ms}, {".05", 50ms},
      {"1", 1s},           {"60", 60s},         {"007", 7s},         {"1.5", 1500ms},
      {"2.0009", 2000ms},  {"86400", 86400s},   {"999999999", 999999999s},
  };
  for (const auto& c : cases) {
    Invocation in;
    EXPECT_FALSE(Read({"watch", "--every", c.text, "x"}, in)) << c.text;
    EXPECT_EQ(in.every, c.every) << c.text;
  }
  // No limit at all, however it is written.
  for (const char* zero : {"0", "0.0", ".0", "000"}) {
    Invocation in;
    EXPECT_FALSE(Read({"get", "--timeout", zero, "Qm"}, in)) << zero;
    EXPECT_EQ(in.timeout, 0ms) << zero;
  }
}

TEST(InvocationTest, EveryRefusedValueNamesItsOptionWithTheCommandsUsage) {
  const std::string longKey(65, 'k');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"watch", "--every", "0.049", "x"}, "--every: '0.049' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "0.0499999", "x"}, "--every: '0.0499999' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "0", "x"}, "--every: '0' is not a number of seconds of at least 0.05"},
      {{"watch", "--every=", "x"}, "--every: '' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "-1", "x"}, "--every: '-1' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "1e3", "x"}, "--every: '1e3' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "1,5", "x"}, "--every: '1,5' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "5.", "x"}, "--every: '5.' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", ".", "x"}, "--every: '.' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", " 1", "x"}, "--every: ' 1' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "+1", "x"}, "--every: '+1' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "0x10", "x"}, "--every: '0x10' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "inf", "x"}, "--every: 'inf' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "1000000000", "x"}, "--every: '1000000000' is not a number of seconds of at least 0.05"},
      {{"watch", "--every", "1.2.3", "x"}, "--every: '1.2.3' is not a number of seconds of at least 0.05"},
      {{"add", "--timeout", "0.0001", "x"},
       "--timeout: '0.0001' is not a number of seconds (a decimal of at least 0.001, or 0 for none)"},
      {{"get", "--timeout", "-5", "Qm"},
       "--timeout: '-5' is not a number of seconds (a decimal of at least 0.001, or 0 for none)"},
      {{"watch", "--timeout", "soon", "x"},
       "--timeout: 'soon' is not a number of seconds (a decimal of at least 0.001, or 0 for none)"},
      {{"get", "--timeout=", "Qm"},
       "--timeout: '' is not a number of seconds (a decimal of at least 0.001, or 0 for none)"},
      {{"add", "--cid-version", "2", "x"}, "--cid-version: '2' is neither 0 nor 1"},
      {{"add", "--cid-version", "01", "x"}, "--cid-version: '01' is neither 0 nor 1"},
      {{"watch", "--cid-version", "v1", "x"}, "--cid-version: 'v1' is neither 0 nor 1"},
      {{"watch", "--cid-version=", "x"}, "--cid-version: '' is neither 0 nor 1"},
      {{"add", "--json=yes", "x"}, "option --json takes no value"},
      {{"get", "--json=", "Qm"}, "option --json takes no value"},
      {{"get", "--name", "notes", "Qm"}, "unknown option '--name' for get"},
      {{"get", "--cid-version", "1", "Qm"}, "unknown option '--cid-version' for get"},
      {{"add", "--every", "1", "x"}, "unknown option '--every' for add"},
      {{"watch", "--jsonl", "x"}, "unknown option '--jsonl' for watch"},
      {{"watch", "--every"}, "option --every needs a value"},
      {{"watch", "--every", "1"}, "watch needs a PAD-LINK"},
      {{"watch", "a", "b"}, "unexpected argument 'b'"},
  };
  const std::string nameRule =
      " is not a key name (1 to 64 letters, digits, '-', '_' or '.'; not starting with '.' or '-')";
  std::vector<Case> names;
  for (std::string key : {std::string(), std::string("."), std::string(".."), std::string("-k"), std::string(".hidden"), longKey,
                          std::string("a/b"), std::string("a b"), std::string("n\u00e4me"), std::string("a:b"),
                          std::string("a\\b"), std::string("*")}) {
    names.push_back({{"add", "--name", key, "x"}, "--name: '" + key + "'" + nameRule});
    names.push_back({{"watch", "--name=" + key, "x"}, "--name: '" + key + "'" + nameRule});
  }
  // Shown on one line.
  names.push_back({{"add", "--name", "a\nb", "x"}, "--name: 'a\\nb'" + nameRule});
  auto check = [](const Case& c) {
    Invocation in;
    std::optional<UsageError> problem = Read(c.args, in);
    ASSERT_TRUE(problem) << c.message;
    EXPECT_EQ(problem->message, "quillcast-cli: " + c.message + "\n");
    const std::string usage = "Usage: quillcast-cli " + c.args[0] + " [";
    EXPECT_EQ(problem->usage.rfind(usage, 0), 0u) << c.message << "\n" << problem->usage;
  };
  for (const auto& c : cases) check(c);
  for (const auto& c : names) check(c);

  // The longest key, and the node's own one.
  Invocation in;
  EXPECT_FALSE(Read({"add", "--name", std::string(64, 'k'), "x"}, in));
  EXPECT_FALSE(Read({"add", "--name", "self", "x"}, in));
  EXPECT_FALSE(Read({"add", "--name", "a.b-c_D9", "x"}, in));
}

TEST(InvocationTest, TheUsageOfEachCommandShowsItsOptions) {
  Invocation in;
  std::optional<UsageError> add = Read({"add"}, in);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->usage,
            "Usage: quillcast-cli add [--format FORMAT] [--name KEY] [--cid-version 0|1]\n"
            "                         [--pin] [--pin-background] [--timeout SECONDS] [--json]\n"
            "                         [--api ADDRESS] [--api-auth SECRET] [--pin-service URL]\n"
            "                         [--pin-token-file FILE] PAD-LINK\n");
  std::optional<UsageError> get = Read({"get"}, in);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->usage,
            "Usage: quillcast-cli get [-o PATH] [--timeout SECONDS] [--json] [--api ADDRESS]\n"
            "                         [--api-auth SECRET] [--gateway URL] HASH\n");
  std::optional<UsageError> watch = Read({"watch"}, in);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->usage,
            "Usage: quillcast-cli watch [--format FORMAT] [--every SECONDS] [--name KEY]\n"
            "                           [--cid-version 0|1] [--pin] [--pin-background]\n"
            "                           [--timeout SECONDS] [--json] [--api ADDRESS]\n"
            "                           [--api-auth SECRET] [--pin-service URL]\n"
            "                           [--pin-token-file FILE] PAD-LINK\n");
  EXPECT_EQ(help::Synopsis(),
            "Usage: quillcast-cli [--api ADDRESS] [--api-auth SECRET] [--gateway URL]\n"
            "                     [--pin-service URL] [--pin-token-file FILE]\n"
            "       quillcast-cli add [OPTIONS] PAD-LINK\n"
            "       quillcast-cli get [OPTIONS] HASH\n"
            "       quillcast-cli watch [OPTIONS] PAD-LINK\n"
            "       quillcast-cli pin [OPTIONS] CID\n"
            "       quillcast-cli pins [OPTIONS]\n"
            "       quillcast-cli unpin [OPTIONS] CID\n"
            "       quillcast-cli help [COMMAND]\n"
            "       quillcast-cli -h | --help | -V | --version\n");
}

// A command takes what its help shows and refuses the rest, wherever the
// option stands; help is asked for in three ways.
TEST(InvocationTest, ACommandTakesOnlyItsOwnOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: taken
  } cases[] = {
      {{"add", "--gateway", "http://127.0.0.1:8080", "x"}, "unknown option '--gateway' for add"},
      {{"--gateway", "http://127.0.0.1:8080", "add", "x"}, "unknown option '--gateway' for add"},
      {{"--gateway=http://127.0.0.1:8080", "watch", "x"}, "unknown option '--gateway' for watch"},
      {{"--format", "txt", "add", "x"}, "unknown option '--format'"},
      {{"--json", "get", "Qm"}, "unknown option '--json'"},
      {{"get", "--every", "1", "Qm"}, "unknown option '--every' for get"},
      {{"help", "--json"}, "unknown option '--json' for help"},
      {{"help", "nope"}, "unknown command 'nope'"},
      {{"help", "add", "get"}, "unexpected argument 'get'"},
      {{"--gateway", "http://127.0.0.1:8080", "get", "Qm"}, ""},
      {{"--api", "/ip4/127.0.0.1/tcp/5002", "--api-auth=bearer:T", "watch", "x"}, ""},
      {{"--gateway", "http://127.0.0.1:8080"}, ""},
      {{"--pin-service", "https://pins.example", "--pin-token-file=t", "add", "--pin", "x"}, ""},
      {{"--pin-service", "https://pins.example", "get", "Qm"}, "unknown option '--pin-service' for get"},
      {{"get", "--pin", "Qm"}, "unknown option '--pin' for get"},
      {{"pins", "x"}, "unexpected argument 'x'"},
      {{"pin"}, "pin needs a CID"},
      {{"pin", "--pin-token", "secret", "x"}, "unknown option '--pin-token' for pin"},
      {{"add", "--pin=yes", "x"}, "option --pin takes no value"},
  };
  for (const auto& c : cases) {
    Invocation in;
    std::optional<UsageError> problem = Read(c.args, in);
    if (c.message.empty()) {
      EXPECT_FALSE(problem) << c.args[0] << " " << (problem ? problem->message : "");
    } else {
      ASSERT_TRUE(problem) << c.message;
      EXPECT_EQ(problem->message, "quillcast-cli: " + c.message + "\n");
    }
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help", "watch"}, {"watch", "--help"}, {"watch", "x", "-h", "--bogus"}, {"--api", "/ip4/1.2.3.4/tcp/1", "watch", "--help"}}) {
    Invocation in;
    ASSERT_FALSE(Read(args, in)) << args[0];
    EXPECT_EQ(in.action, Action::kHelp);
    EXPECT_EQ(in.operand, "watch");
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}}) {
    Invocation in;
    ASSERT_FALSE(Read(args, in)) << args[0];
    EXPECT_EQ(in.action, Action::kHelp);
    EXPECT_EQ(in.operand, "");
  }
}

// Every help text fits 80 columns, lists every option its command takes on
// a line of its own, and the table names no option it lacks.
TEST(InvocationTest, EveryHelpFitsEightyColumnsAndShowsEachOption) {
  auto checkWidth = [](const std::string& text, const std::string& what) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << what;
      EXPECT_LE(end - start, help::kColumns) << what << ": " << text.substr(start, end - start);
      start = end + 1;
    }
  };
  checkWidth(help::GeneralHelp(), "help");
  for (const interface::Command& command : interface::Commands()) {
    const std::string text = *command.word == '\0' ? help::GeneralHelp() : help::CommandHelp(command);
    checkWidth(text, command.word);
    std::vector<const interface::Option*> options = interface::OptionsOf(command);
    std::size_t listed = 0;
    for (std::string_view names = command.options; !names.empty(); ++listed) {
      std::size_t end = std::min(names.find(' '), names.size());
      EXPECT_NE(interface::FindOption(names.substr(0, end)), nullptr) << command.word << ": " << names.substr(0, end);
      names.remove_prefix(std::min(end + 1, names.size()));
    }
    EXPECT_EQ(options.size(), listed + 2) << command.word;  // and --help, --version
    for (const interface::Option* option : options) {
      EXPECT_NE(text.find("\n  " + help::Names(*option) + "  "), std::string::npos) << command.word << " " << option->name;
    }
  }
}

}  // namespace
