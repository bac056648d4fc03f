#include "invocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

const char* const kUsage =
    "Usage: quillcast-cli [--api ADDRESS] [--api-auth SECRET] [--gateway URL]\n"
    "       quillcast-cli [--api ADDRESS] [--api-auth SECRET] add [--format FORMAT] PAD-LINK\n"
    "       quillcast-cli [--api ADDRESS] [--api-auth SECRET] [--gateway URL] get HASH\n"
    "       quillcast-cli [--api ADDRESS] [--api-auth SECRET] watch [--every SECONDS]\n"
    "                     [--format FORMAT] [--name KEY] [--pin] PAD-LINK\n"
    "       quillcast-cli [--pin-service URL] [--pin-token-file FILE] pin CID | pins | unpin CID\n"
    "       quillcast-cli -h | --help | -V | --version\n";

namespace {

constexpr const char* kAddUsage =
    "Usage: quillcast-cli add [--format FORMAT] [--name KEY] [--cid-version 0|1] [--timeout SECONDS] [--json]\n"
    "                         [--pin] [--pin-background] [--pin-service URL] [--pin-token-file FILE]\n"
    "                         [--api ADDRESS] [--api-auth SECRET] PAD-LINK\n";
constexpr const char* kGetUsage =
    "Usage: quillcast-cli get [--timeout SECONDS] [--json] [--api ADDRESS] [--api-auth SECRET] [--gateway URL] HASH\n";
constexpr const char* kWatchUsage =
    "Usage: quillcast-cli watch [--format FORMAT] [--every SECONDS] [--name KEY] [--cid-version 0|1]\n"
    "                           [--timeout SECONDS] [--json] [--pin] [--pin-background] [--pin-service URL]\n"
    "                           [--pin-token-file FILE] [--api ADDRESS] [--api-auth SECRET] PAD-LINK\n";
constexpr const char* kPinUsage =
    "Usage: quillcast-cli pin [--pin-background] [--timeout SECONDS] [--json] [--pin-service URL]\n"
    "                         [--pin-token-file FILE] [--api ADDRESS] [--api-auth SECRET] CID\n";
constexpr const char* kPinsUsage =
    "Usage: quillcast-cli pins [--timeout SECONDS] [--json] [--pin-service URL] [--pin-token-file FILE]\n";
constexpr const char* kUnpinUsage =
    "Usage: quillcast-cli unpin [--timeout SECONDS] [--json] [--pin-service URL] [--pin-token-file FILE] CID\n";

// What each command takes besides the options of the whole program.
struct Command {
  const char* word;
  Action action;
  const char* usage;
  const char* operand;  // what it needs, as its refusal says it; none when null
  bool publishes;       // --format, --name and --cid-version
  bool repeats;         // --every
  bool pins;            // --pin
  bool pinsInBackground;  // --pin-background
};

constexpr Command kCommands[] = {
    {"add", Action::kAdd, kAddUsage, "a PAD-LINK", true, false, true, true},
    {"get", Action::kGet, kGetUsage, "a HASH", false, false, false, false},
    {"watch", Action::kWatch, kWatchUsage, "a PAD-LINK", true, true, true, true},
    {"pin", Action::kPin, kPinUsage, "a CID", false, false, false, true},
    {"pins", Action::kPins, kPinsUsage, nullptr, false, false, false, false},
    {"unpin", Action::kUnpin, kUnpinUsage, "a CID", false, false, false, false},
};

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

  // When the next argument is the option `name`, which takes no value,
  // takes it. "--name=value" is a problem.
  bool TakeFlag(std::string_view name, bool& flag, std::optional<UsageError>& problem, const char* usage) {
    std::string_view arg = peek();
    if (!arg.starts_with(name) || (arg.size() > name.size() && arg[name.size()] != '=')) return false;
    ++next_;
    if (arg.size() > name.size()) {
      problem = Problem("option " + std::string(name) + " takes no value", usage);
    } else {
      flag = true;
    }
    return true;
  }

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
  return walk.TakeOption("--api", out.api, problem, usage) || walk.TakeOption("--api-auth", out.apiAuth, problem, usage) ||
         walk.TakeOption("--gateway", out.gateway, problem, usage) ||
         walk.TakeOption("--pin-service", out.pinService, problem, usage) ||
         walk.TakeOption("--pin-token-file", out.pinTokenFile, problem, usage);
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

// A number of seconds written as a decimal ("60", "0.2", ".5"), in whole
// milliseconds (further digits dropped); nothing for any other text, or for
// more than a billion seconds.
std::optional<std::chrono::milliseconds> ReadSeconds(std::string_view text) {
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  auto digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || !digits(fraction) || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  if (whole.empty() && fraction.empty()) return std::nullopt;
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  if (whole.size() > 9) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : whole) ms = ms * 10 + (c - '0');
  ms *= 1000;
  std::int64_t scale = 100;
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) ms += (fraction[i] - '0') * scale;
  return std::chrono::milliseconds(ms);
}

// The values of a command's own options, as given (the last of each), and
// what they mean once they have been checked.
struct CommandValues {
  std::optional<std::string> format, name, cidVersion, timeout, every;
};

std::optional<UsageError> CheckValues(const CommandValues& given, const Command& command, Invocation& out) {
  if (given.format) out.format = *given.format;
  if (command.publishes) {
    if (auto problem = CheckFormat(out.format)) return problem;
  }
  if (given.name) {
    if (!quillcast::IsKeyName(*given.name)) {
      return Problem("--name: " + Quote(*given.name) +
                         " is not a key name (1 to 64 letters, digits, '-', '_' or '.'; not '.' or '..'; "
                         "not starting with '-')",
                     command.usage);
    }
    out.name = *given.name;
  }
  if (given.cidVersion) {
    if (*given.cidVersion != "0" && *given.cidVersion != "1") {
      return Problem("--cid-version: " + Quote(*given.cidVersion) + " is neither 0 nor 1", command.usage);
    }
    out.cidVersion = *given.cidVersion == "1" ? 1 : 0;
  }
  if (given.timeout) {
    std::optional<std::chrono::milliseconds> timeout = ReadSeconds(*given.timeout);
    // A value too small to count, as "0.0001", would read as no limit at all.
    bool zero = given.timeout->find_first_not_of("0.") == std::string::npos;
    if (!timeout || (timeout->count() == 0 && !zero)) {
      return Problem("--timeout: " + Quote(*given.timeout) +
                         " is not a number of seconds (a decimal of at least 0.001, or 0 for none)",
                     command.usage);
    }
    out.timeout = *timeout;
  }
  if (given.every) {
    std::optional<std::chrono::milliseconds> every = ReadSeconds(*given.every);
    if (!every || *every < std::chrono::milliseconds(50)) {
      return Problem("--every: " + Quote(*given.every) + " is not a number of seconds of at least 0.05",
                     command.usage);
    }
    out.every = *every;
  }
  return std::nullopt;
}

// A command's options and its one operand, in any order.
std::optional<UsageError> ReadCommand(ArgumentWalk& walk, const Command& command, Invocation& out) {
  const char* usage = command.usage;
  CommandValues given;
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
    bool taken = TakeNodeOption(walk, out, problem, usage) || walk.TakeFlag("--json", out.json, problem, usage) ||
                 walk.TakeOption("--timeout", given.timeout, problem, usage) ||
                 (command.publishes && (walk.TakeOption("--format", given.format, problem, usage) ||
                                        walk.TakeOption("--name", given.name, problem, usage) ||
                                        walk.TakeOption("--cid-version", given.cidVersion, problem, usage))) ||
                 (command.repeats && walk.TakeOption("--every", given.every, problem, usage)) ||
                 (command.pins && walk.TakeFlag("--pin", out.pin, problem, usage)) ||
                 (command.pinsInBackground && walk.TakeFlag("--pin-background", out.pinBackground, problem, usage));
    if (problem) return problem;
    if (!taken) return Problem("unknown option " + OptionName(arg) + " for " + command.word, usage);
  }
  if (command.operand == nullptr) {
    if (!operands.empty()) return Problem(Unexpected(operands[0]), usage);
  } else {
    if (operands.empty()) return Problem(std::string(command.word) + " needs " + command.operand, usage);
    if (operands.size() > 1) return Problem(Unexpected(operands[1]), usage);
    out.operand = operands[0];
  }
  if (out.pinBackground && command.pins) out.pin = true;
  return CheckValues(given, command, out);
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
    "http://HOST[:PORT], https://HOST[:PORT], or /ip4/A/tcp/PORT, /ip6/A/tcp/PORT, /dns/HOST/tcp/PORT (or /dns4, "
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
    for (const Command& command : kCommands) {
      if (arg != command.word) continue;
      out.action = command.action;
      return ReadCommand(walk, command, out);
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
  std::string gatewayFrom = invocation.gateway ? "--gateway" : "QUILLCAST_GATEWAY";
  std::optional<std::string> gateway = invocation.gateway ? invocation.gateway : FromEnvironment("QUILLCAST_GATEWAY");
  if (gateway && !gateway->empty()) {
    std::optional<quillcast::GatewayAddress> parsed = quillcast::ParseGatewayAddress(*gateway);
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
    if (text.find('\n') != std::string::npos || text.size() > 64 * 1024) break;
  }
  ::close(fd);
  text = text.substr(0, text.find('\n'));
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
