#include "invocation.h"

#include <cstdlib>
#include <string_view>
#include <vector>

const char* const kUsage =
    "Usage: quillcast-cli [--api ADDRESS] [--api-auth SECRET]\n"
    "       quillcast-cli [--api ADDRESS] [--api-auth SECRET] add [--format FORMAT] PAD-LINK\n"
    "       quillcast-cli [--api ADDRESS] [--api-auth SECRET] get HASH\n"
    "       quillcast-cli -h | --help | -V | --version\n";

namespace {

constexpr const char* kAddUsage = "Usage: quillcast-cli add [--format FORMAT] [--api ADDRESS] [--api-auth SECRET] PAD-LINK\n";
constexpr const char* kGetUsage = "Usage: quillcast-cli get [--api ADDRESS] [--api-auth SECRET] HASH\n";

// An argument as a refusal shows it: between quotes, on one line, and
// terminal-safe, for it may come from a script or a pasted text.
std::string Quote(std::string_view text) {
  std::string oneLine;
  for (char c : text) {
    if (c == '\n') {
      oneLine += "\\n";
    } else if (c == '\t') {
      oneLine += "\\t";
    } else {
      oneLine += c;
    }
  }
  return "'" + quillcast::TerminalSafe(oneLine) + "'";
}

// --help and --version, long or short; the console's own action otherwise.
Action InformationAsked(std::string_view arg) {
  if (arg == "--help" || arg == "-h") return Action::kHelp;
  if (arg == "--version" || arg == "-V") return Action::kVersion;
  return Action::kConsole;
}

// An option as a refusal names it: without a value given with "=", which
// may be a secret given to a mistyped option ("--api-auht=bearer:TOKEN").
std::string OptionName(std::string_view arg) { return Quote(arg.substr(0, arg.find('='))); }

// An argument that was not expected: an option named as OptionName does.
std::string Unexpected(std::string_view arg) {
  return "unexpected argument " + (arg.starts_with("-") ? OptionName(arg) : Quote(arg));
}

UsageError Problem(std::string message, std::string usage) {
  return UsageError{"quillcast-cli: " + std::move(message) + "\n", std::move(usage)};
}

// Walks the arguments, handing out options and their values: "--name value"
// and "--name=value" alike.
class ArgumentWalk {
 public:
  explicit ArgumentWalk(std::span<char* const> args) : args_(args) {}

  bool done() const { return next_ >= args_.size(); }
  std::string_view peek() const { return args_[next_]; }
  std::string_view take() { return args_[next_++]; }

  // When the next argument is the option `name`, takes it and its value.
  // Gives false when it is another argument. A missing value is a problem.
  bool TakeOption(std::string_view name, std::optional<std::string>& value, std::optional<UsageError>& problem,
                  const char* usage) {
    std::string_view arg = peek();
    if (arg == name) {
      ++next_;
      if (done()) {
        problem = Problem("option " + std::string(name) + " needs a value", usage);
      } else {
        value = std::string(take());
      }
      return true;
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      ++next_;
      value = std::string(arg.substr(name.size() + 1));
      return true;
    }
    return false;
  }

 private:
  std::span<char* const> args_;
  std::size_t next_ = 0;
};

// The options every command takes: where the node is and its credentials.
bool TakeNodeOption(ArgumentWalk& walk, Invocation& out, std::optional<UsageError>& problem, const char* usage) {
  return walk.TakeOption("--api", out.api, problem, usage) || walk.TakeOption("--api-auth", out.apiAuth, problem, usage);
}

std::optional<UsageError> CheckFormat(const std::string& format) {
  if (quillcast::IsFormat(format)) return std::nullopt;
  std::string known;
  for (std::size_t i = 0; i < quillcast::kFormats.size(); ++i) {
    if (i > 0) known += i + 1 == quillcast::kFormats.size() ? " and " : ", ";
    known += quillcast::kFormats[i];
  }
  return Problem("unknown format " + Quote(format) + " (the formats are " + known + ")", "");
}

// A command's options and its one operand, in any order.
std::optional<UsageError> ReadCommand(ArgumentWalk& walk, Invocation& out) {
  const bool isAdd = out.action == Action::kAdd;
  const char* usage = isAdd ? kAddUsage : kGetUsage;
  const char* command = isAdd ? "add" : "get";
  std::vector<std::string> operands;
  bool optionsEnded = false;
  while (!walk.done()) {
    std::optional<UsageError> problem;
    std::string_view arg = walk.peek();
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.emplace_back(walk.take());
      continue;
    }
    if (arg == "--") {
      walk.take();
      optionsEnded = true;
      continue;
    }
    if (Action asked = InformationAsked(arg); asked != Action::kConsole) {
      out.action = asked;
      return std::nullopt;
    }
    std::optional<std::string> format;
    bool taken = TakeNodeOption(walk, out, problem, usage) || (isAdd && walk.TakeOption("--format", format, problem, usage));
    if (problem) return problem;
    if (!taken) return Problem("unknown option " + OptionName(arg) + " for " + command, usage);
    if (format) out.format = *format;
  }
  if (operands.empty()) return Problem(std::string(command) + " needs " + (isAdd ? "a PAD-LINK" : "a HASH"), usage);
  if (operands.size() > 1) return Problem(Unexpected(operands[1]), usage);
  out.operand = operands[0];
  if (isAdd) return CheckFormat(out.format);
  return std::nullopt;
}

// Kubo and the IPFS tools write addresses in these forms.
constexpr const char* kAddressForms =
    "/ip4/A/tcp/PORT, /ip6/A/tcp/PORT, /dns/HOST/tcp/PORT, /dns4/HOST/tcp/PORT, /dns6/HOST/tcp/PORT, "
    "http://HOST:PORT or https://HOST:PORT";

// A refused node address. No form has a user part, and one that holds "@"
// may hold a password ("user:pw@host:5001", "http://user:p/w@host:5001"):
// such an address is not shown at all, for refusals end up in scripts' logs.
UsageError AddressRefused(const std::string& from, std::string_view address, const char* credentialsFrom) {
  if (address.find('@') != std::string_view::npos) {
    return Problem(from + ": the address is not shown, as it holds \"@\" and may hold a password; a node address "
                       "has no user part (give " + kAddressForms + ", and credentials with " + credentialsFrom + ")",
                   "");
  }
  return Problem(from + ": " + Quote(address) + " is not a node address (give " + kAddressForms + ")", "");
}

// The value of a variable, unless it is unset or empty.
std::optional<std::string> FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<UsageError> ReadArguments(std::span<char* const> args, Invocation& out) {
  out = Invocation{};
  ArgumentWalk walk(args);
  while (!walk.done()) {
    std::optional<UsageError> problem;
    if (TakeNodeOption(walk, out, problem, kUsage)) {
      if (problem) return problem;
      continue;
    }
    std::string_view arg = walk.take();
    if (Action asked = InformationAsked(arg); asked != Action::kConsole) {
      out.action = asked;
      if (!walk.done()) return Problem(Unexpected(walk.peek()) + " after " + std::string(arg), kUsage);
      return std::nullopt;
    }
    if (arg == "add" || arg == "get") {
      out.action = arg == "add" ? Action::kAdd : Action::kGet;
      return ReadCommand(walk, out);
    }
    if (arg.starts_with("-")) return Problem("unknown option " + OptionName(arg), kUsage);
    return Problem("unknown command " + Quote(arg), kUsage);
  }
  return std::nullopt;
}

std::optional<UsageError> NodeOptions(const Invocation& invocation, quillcast::Options& out) {
  std::string addressFrom = invocation.api ? "--api" : "QUILLCAST_API";
  std::optional<std::string> address = invocation.api ? invocation.api : FromEnvironment("QUILLCAST_API");
  if (address) {
    std::optional<quillcast::NodeAddress> node = quillcast::ParseNodeAddress(*address);
    if (!node) return AddressRefused(addressFrom, *address, invocation.api ? "--api-auth" : "QUILLCAST_API_AUTH");
    out.node = *node;
  }
  std::string secretFrom = invocation.apiAuth ? "--api-auth" : "QUILLCAST_API_AUTH";
  std::optional<std::string> secret = invocation.apiAuth ? invocation.apiAuth : FromEnvironment("QUILLCAST_API_AUTH");
  if (secret) {
    if (!quillcast::NodeAuthorizationHeader(*secret)) {
      return Problem(secretFrom + ": the secret is not in the form basic:USER:PASSWORD or bearer:TOKEN", "");
    }
    out.nodeAuthorization = *secret;
  }
  return std::nullopt;
}
