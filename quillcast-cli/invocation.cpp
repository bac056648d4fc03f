#include "invocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "help.h"
#include "interface.h"

namespace {

using interface::Command;
using interface::Option;

std::string Quote(std::string_view text) { return interface::Quoted(text); }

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

bool IsInformation(const Option& option) { return option.take == nullptr; }

// An option as written: "--name", "--name=value", "-o", "-oVALUE".
struct Written {
  std::string_view name;
  std::optional<std::string_view> value;  // given in the same argument
};

Written Split(std::string_view arg) {
  if (arg.starts_with("--")) {
    std::size_t equals = arg.find('=');
    if (equals == std::string_view::npos) return {arg, std::nullopt};
    return {arg.substr(0, equals), arg.substr(equals + 1)};
  }
  if (arg.size() > 2) return {arg.substr(0, 2), arg.substr(2)};
  return {arg, std::nullopt};
}

// Walks the arguments, handing out options and their values.
class ArgumentWalk {
 public:
  explicit ArgumentWalk(std::span<char* const> args) : args_(args) {}

  bool done() const { return next_ >= args_.size(); }
  std::string_view peek() const { return args_[next_]; }
  std::string_view take() { return args_[next_++]; }

  // Takes the option in `arg` (just taken) with its value, for `command`,
  // whose usage a refusal shows. `where` ends a refusal of an unknown
  // option (" for add"). Gives the option taken.
  const Option* TakeOption(std::string_view arg, const Command& command, const std::string& usage,
                           const std::string& where, Invocation& out, std::optional<UsageError>& problem) {
    Written written = Split(arg);
    const Option* option = interface::FindOption(written.name);
    if (option == nullptr || IsInformation(*option) || !interface::Takes(command, *option)) {
      problem = Problem("unknown option " + OptionName(arg) + where, usage);
      return nullptr;
    }
    std::string_view value;
    if (option->value == nullptr) {
      if (written.value) {
        problem = Problem("option " + std::string(option->name) + " takes no value", usage);
        return nullptr;
      }
    } else if (written.value) {
      value = *written.value;
    } else if (done()) {
      problem = Problem("option " + std::string(option->name) + " needs a value", usage);
      return nullptr;
    } else {
      value = take();
    }
    if (std::optional<interface::Refusal> refused = option->take(value, out)) {
      problem = Problem(std::move(refused->message), refused->withUsage ? usage : "");
      return nullptr;
    }
    return option;
  }

 private:
  std::span<char* const> args_;
  std::size_t next_ = 0;
};

// --help or --version, long or short, as the row of the table; nothing
// for any other argument.
const Option* InformationAsked(std::string_view arg) {
  const Option* option = interface::FindOption(arg);
  return option != nullptr && IsInformation(*option) ? option : nullptr;
}

Action InformationAction(const Option& option) {
  return std::string_view(option.name) == "--version" ? Action::kVersion : Action::kHelp;
}

// A command's options and its operand, in any order.
std::optional<UsageError> ReadCommand(ArgumentWalk& walk, const Command& command, Invocation& out) {
  const std::string usage = help::Usage(command);
  const std::string where = std::string(" for ") + command.word;
  std::vector<std::string_view> operands;
  bool optionsEnded = false;
  while (!walk.done()) {
    std::string_view arg = walk.take();
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (const Option* asked = InformationAsked(arg)) {
      out.action = InformationAction(*asked);
      out.operand = command.word;
      return std::nullopt;
    }
    std::optional<UsageError> problem;
    walk.TakeOption(arg, command, usage, where, out, problem);
    if (problem) return problem;
  }
  bool optional = interface::OperandOptional(command);
  if (*command.operand == '\0' && !operands.empty()) return Problem(Unexpected(operands[0]), usage);
  if (operands.empty() && *command.operand != '\0' && !optional) {
    return Problem(std::string(command.word) + " needs a " + command.operand, usage);
  }
  if (operands.size() > 1) return Problem(Unexpected(operands[1]), usage);
  if (operands.empty()) return std::nullopt;
  if (command.operandComplete == interface::Complete::kCommands) {
    const Command* named = interface::FindCommand(operands[0]);
    if (named == nullptr || *named->word == '\0') return Problem("unknown command " + Quote(operands[0]), usage);
  }
  out.operand = std::string(operands[0]);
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

constexpr const char* kGatewayForms =
    "http://HOST[:PORT], https://HOST[:PORT], HOST:PORT (as http://HOST:PORT), or /ip4/A/tcp/PORT, /ip6/A/tcp/PORT, /dns/HOST/tcp/PORT (or /dns4, "
    "/dns6) with /http, /https or /tls/http after it or nothing";

// A refused gateway address, shown unless it holds "@" (a user part, which
// may hold a password: no form has one).
UsageError GatewayRefused(const std::string& from, std::string_view address) {
  if (address.find('@') != std::string_view::npos) {
    return Problem(from + ": the address is not shown, as it holds \"@\" and may hold a password; a gateway address "
                       "has no user part (give " + kGatewayForms + ")",
                   "");
  }
  return Problem(from + ": " + Quote(address) + " is not a gateway address (give " + kGatewayForms + ")", "");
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
  const Command& console = *interface::FindCommand("");
  const std::string synopsis = help::Synopsis();
  ArgumentWalk walk(args);
  // The options of the whole program, before the command: the command must
  // take each of them too.
  std::vector<std::pair<std::string_view, const Option*>> before;
  while (!walk.done()) {
    std::string_view arg = walk.take();
    if (const Option* asked = InformationAsked(arg)) {
      out.action = InformationAction(*asked);
      if (!walk.done()) return Problem(Unexpected(walk.peek()) + " after " + std::string(arg), synopsis);
      return std::nullopt;
    }
    if (arg.starts_with("-")) {
      std::optional<UsageError> problem;
      const Option* option = walk.TakeOption(arg, console, synopsis, "", out, problem);
      if (problem) return problem;
      before.emplace_back(arg, option);
      continue;
    }
    const Command* command = interface::FindCommand(arg);
    if (command == nullptr || command == &console) return Problem("unknown command " + Quote(arg), synopsis);
    out.action = command->action;
    for (const auto& [given, option] : before) {
      if (!interface::Takes(*command, *option)) {
        return Problem("unknown option " + OptionName(given) + " for " + command->word, help::Usage(*command));
      }
    }
    return ReadCommand(walk, *command, out);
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
  std::string gatewayFrom = invocation.gateway ? "--gateway" : "QUILLCAST_GATEWAY";
  std::optional<std::string> gateway = invocation.gateway ? invocation.gateway : FromEnvironment("QUILLCAST_GATEWAY");
  if (gateway && !gateway->empty()) {
    // HOST:PORT, as curl takes it, is a plain http gateway.
    const bool bare = !gateway->starts_with("/") && gateway->find("://") == std::string::npos;
    std::optional<quillcast::GatewayAddress> parsed = quillcast::ParseGatewayAddress(bare ? "http://" + *gateway : *gateway);
    if (!parsed) return GatewayRefused(gatewayFrom, *gateway);
    out.gateway = *parsed;
  }
  return std::nullopt;
}

bool UsesPinService(const Invocation& invocation) {
  return invocation.pin || invocation.action == Action::kPin || invocation.action == Action::kPins ||
         invocation.action == Action::kUnpin;
}

namespace {

constexpr const char* kPinServiceForms = "http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]";

// The access token on the first line of `path` (a carriage return before
// its line feed dropped). The token itself is never part of a refusal.
std::optional<UsageError> ReadTokenFile(const std::string& path, std::string& token, std::string& warning) {
  const std::string from = "--pin-token-file: ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto failure = [&](const char* operation, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Problem(from + operation + " " + Quote(path) + ": " + reason, "");
  };
  if (fd < 0) return failure("open", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure("stat", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Problem(from + Quote(path) + " is not a regular file", "");
  }
  // As ssh does for a private key: a secret others can read is no secret.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    warning = "quillcast-cli: warning: permissions " + std::string(mode) + " for " + Quote(path) +
              " are too open: others may read the pinning service's access token (chmod 600 " + Quote(path) + ")\n";
  }
  constexpr std::size_t kLongestLine = 64 * 1024;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failure("read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos || text.size() > kLongestLine) break;
  }
  ::close(fd);
  text = text.substr(0, text.find('\n'));
  // Reading stops there: a longer line would be sent cut short.
  if (text.size() > kLongestLine) return Problem(from + "the first line of " + Quote(path) + " is longer than 64 KiB", "");
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return Problem(from + Quote(path) + " holds no token on its first line", "");
  if (!quillcast::IsPinToken(text)) {
    return Problem(from + "the token in " + Quote(path) +
                       " holds a space, a control character or a byte beyond ASCII, which cannot be sent",
                   "");
  }
  token = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<UsageError> PinServiceOptions(const Invocation& invocation, quillcast::Options& out,
                                            std::string& warning) {
  warning.clear();
  if (!UsesPinService(invocation)) return std::nullopt;
  std::string from = invocation.pinService ? "--pin-service" : "QUILLCAST_PIN_SERVICE";
  std::optional<std::string> service =
      invocation.pinService ? invocation.pinService : FromEnvironment("QUILLCAST_PIN_SERVICE");
  if (!service || service->empty()) {
    return Problem("no pinning service: give --pin-service URL or set QUILLCAST_PIN_SERVICE (" +
                       std::string(kPinServiceForms) + ")",
                   "");
  }
  std::optional<quillcast::PinServiceAddress> address = quillcast::ParsePinServiceAddress(*service);
  if (!address) {
    if (service->find('@') != std::string::npos) {
      return Problem(from + ": the address is not shown, as it holds \"@\" and may hold a password; a pinning "
                            "service's address has no user part (give " + std::string(kPinServiceForms) +
                         ", and the token in QUILLCAST_PIN_TOKEN or --pin-token-file)",
                     "");
    }
    return Problem(from + ": " + Quote(*service) + " is not a pinning service address (give " + kPinServiceForms + ")",
                   "");
  }
  out.pinService = *address;
  if (invocation.pinTokenFile) return ReadTokenFile(*invocation.pinTokenFile, out.pinToken, warning);
  if (std::optional<std::string> token = FromEnvironment("QUILLCAST_PIN_TOKEN")) {
    if (!quillcast::IsPinToken(*token)) {
      return Problem("QUILLCAST_PIN_TOKEN: the token holds a space, a control character or a byte beyond ASCII, "
                     "which cannot be sent",
                     "");
    }
    out.pinToken = *token;
  }
  return std::nullopt;
}
