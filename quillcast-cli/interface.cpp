/*
 * Holds the command line's options and commands as constant tables, with the lookups over them. An
 * option that carries a value or sets a flag has a Take function, which writes to the Invocation
 * and returns nothing, or returns a Refusal and leaves the Invocation as it was. Commands name
 * their options in one space-separated string; Takes and OptionsOf walk that string, and OptionsOf
 * finds the rows through FindOption. The help text is built from the same rows, so an edit to a
 * table changes both what is accepted and what is shown.
 */
#include "interface.h"

#include <array>
#include <cstdint>

#include "quillcast/names.h"
#include "quillcast/quillcast.h"
#include "quillcast/terminal.h"

namespace interface {
namespace {

using namespace std::chrono_literals;

// A number of seconds written as a decimal ("60", "0.2", ".5"), in whole
// milliseconds (further digits dropped); nothing for any other text, or for
// more than a billion seconds.
std::optional<std::chrono::milliseconds> ReadSeconds(std::string_view text) {
  // Without a point, find gives npos and substr then takes the whole text, so "60" has an empty
  // fraction.
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  auto digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // An empty part passes digits, which lets ".5" through; the last test refuses a point with
  // nothing after it, as in "5." or ".". Signs, spaces and exponents are not digits and are
  // refused too.
  if (!digits(whole) || !digits(fraction) || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  if (whole.empty() && fraction.empty()) return std::nullopt;
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  // Nine digits at most, so the largest whole part is 999999999 and the milliseconds stay near
  // 10^12, far within 64 bits. This bound must come before the loop that multiplies.
  if (whole.size() > 9) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : whole) ms = ms * 10 + (c - '0');
  ms *= 1000;
  std::int64_t scale = 100;
  // The scale goes 100, 10, 1, so a short fraction counts correctly: ".25" adds 200 and 50.
  // "1.2345" gives 1234, its fourth digit dropped rather than rounded.
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) ms += (fraction[i] - '0') * scale;
  return std::chrono::milliseconds(ms);
}

// The address is stored as typed, with no check at this point.
std::optional<Refusal> TakeApi(std::string_view value, Invocation& out) {
  out.api = std::string(value);
  return std::nullopt;
}

std::optional<Refusal> TakeApiAuth(std::string_view value, Invocation& out) {
  out.apiAuth = std::string(value);
  return std::nullopt;
}

// An empty value is stored like any other, since '' is how the user asks for no gateway.
std::optional<Refusal> TakeGateway(std::string_view value, Invocation& out) {
  out.gateway = std::string(value);
  return std::nullopt;
}

std::optional<Refusal> TakeFormat(std::string_view value, Invocation& out) {
  if (!quillcast::IsFormat(value)) {
    std::string known;
    // Joins the names as a sentence would, with commas and an "and" before the last: three formats
    // a, b and c give "a, b and c". The list follows kFormats, so a new format appears in the
    // message without an edit.
    for (std::size_t i = 0; i < quillcast::kFormats.size(); ++i) {
      if (i > 0) known += i + 1 == quillcast::kFormats.size() ? " and " : ", ";
      known += quillcast::kFormats[i];
    }
    return Refusal{"unknown format " + Quoted(value) + " (the formats are " + known + ")", false};
  }
  out.format = std::string(value);
  return std::nullopt;
}

std::optional<Refusal> TakeName(std::string_view value, Invocation& out) {
  if (!quillcast::IsKeyName(value)) {
    return Refusal{"--name: " + Quoted(value) +
                   " is not a key name (1 to 64 letters, digits, '-', '_' or '.'; "
                   "not starting with '.' or '-')"};
  }
  out.name = std::string(value);
  return std::nullopt;
}

std::optional<Refusal> TakeCidVersion(std::string_view value, Invocation& out) {
  // The text must match exactly, so "01" or "1 " is refused.
  if (value != "0" && value != "1") return Refusal{"--cid-version: " + Quoted(value) + " is neither 0 nor 1"};
  out.cidVersion = value == "1" ? 1 : 0;
  return std::nullopt;
}

std::optional<Refusal> TakeTimeout(std::string_view value, Invocation& out) {
  std::optional<std::chrono::milliseconds> timeout = ReadSeconds(value);
  // A value too small to count, as "0.0001", would read as no limit at all.
  bool zero = value.find_first_not_of("0.") == std::string_view::npos;
  // "0" and "0.000" hold nothing but zeros and points and are taken as no limit, while "0.0001"
  // also reads as 0 ms but is refused. The test of timeout comes first because the next one
  // dereferences it.
  if (!timeout || (timeout->count() == 0 && !zero)) {
    return Refusal{"--timeout: " + Quoted(value) +
                   " is not a number of seconds (a decimal of at least 0.001, or 0 for none)"};
  }
  out.timeout = *timeout;
  return std::nullopt;
}

std::optional<Refusal> TakeEvery(std::string_view value, Invocation& out) {
  std::optional<std::chrono::milliseconds> every = ReadSeconds(value);
  // The limit applies after digits are dropped: "0.05" gives 50 ms and passes, "0.0499" gives 49
  // ms and is refused.
  if (!every || *every < 50ms) {
    return Refusal{"--every: " + Quoted(value) + " is not a number of seconds of at least 0.05"};
  }
  out.every = *every;
  return std::nullopt;
}

std::optional<Refusal> TakeOutput(std::string_view value, Invocation& out) {
  out.output = std::string(value);
  return std::nullopt;
}

std::optional<Refusal> TakePinService(std::string_view value, Invocation& out) {
  out.pinService = std::string(value);
  return std::nullopt;
}

// Keeps the path only; the file is not opened here.
std::optional<Refusal> TakePinTokenFile(std::string_view value, Invocation& out) {
  out.pinTokenFile = std::string(value);
  return std::nullopt;
}

// Leaves pinBackground alone, so --pin and --pin-background give the same result in either order.
std::optional<Refusal> TakePin(std::string_view, Invocation& out) {
  out.pin = true;
  return std::nullopt;
}

// Pinning in the background is pinning.
std::optional<Refusal> TakePinBackground(std::string_view, Invocation& out) {
  out.pinBackground = true;
  out.pin = true;
  return std::nullopt;
}

std::optional<Refusal> TakeJson(std::string_view, Invocation& out) {
  out.json = true;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// THE TABLE. To add an option: a row here (its Take stores the value in a
// field of Invocation, invocation.h, once it has checked it), and its name in
// the `options` of each command below that takes it. To add a command: a row
// in kCommands (and its Action in invocation.h, and what main does for it).
// Nothing else: the parser, the help, the man page's synopsis, the bash, zsh
// and fish completions and the completion test follow. Help lines stay
// short: the help test holds every line within 80 columns.
// ---------------------------------------------------------------------------
constexpr Option kOptions[] = {
    {"--api", 0, "ADDRESS", "the node's API, /ip4/127.0.0.1/tcp/5001 by default", Complete::kWords,
     "/ip4/127.0.0.1/tcp/5001", TakeApi},
    {"--api-auth", 0, "SECRET", "credentials: basic:USER:PASSWORD or bearer:TOKEN", Complete::kNothing, "",
     TakeApiAuth},
    {"--gateway", 0, "URL", "retrieve through this trustless gateway ('' for none)", Complete::kWords,
     "http://127.0.0.1:8080", TakeGateway},
    {"--format", 0, "FORMAT", "the export: md (the default), txt, html, pdf or odt", Complete::kFormats, "",
     TakeFormat},
    {"--name", 0, "KEY", "then point the node's name for KEY at the hash", Complete::kWords, "self", TakeName},
    {"--cid-version", 0, "0|1", "1 asks the node for a CIDv1; 0, the default, does not", Complete::kWords, "0 1",
     TakeCidVersion},
    {"--every", 0, "SECONDS", "download the export this often (60 by default)", Complete::kNothing, "", TakeEvery},
    {"--timeout", 0, "SECONDS", "a transfer not done in time fails; 0 (default): none", Complete::kNothing, "",
     TakeTimeout},
    {"--output", 'o', "PATH", "store there in place of gettedPads/<name>.md", Complete::kPaths, "", TakeOutput},
    {"--json", 0, nullptr, "one JSON object per result, on a line of its own", Complete::kNothing, "", TakeJson},
    {"--pin", 0, nullptr, "then have the pinning service keep it online", Complete::kNothing, "", TakePin},
    {"--pin-background", 0, nullptr, "pin, but return once the service took the request", Complete::kNothing, "",
     TakePinBackground},
    {"--pin-service", 0, "URL", "the pinning service's API (https://HOST[/PATH])", Complete::kNothing, "",
     TakePinService},
    {"--pin-token-file", 0, "FILE", "the service's access token: FILE's first line", Complete::kFiles, "",
     TakePinTokenFile},
    {"--help", 'h', nullptr, "print this help and exit", Complete::kNothing, "", nullptr},
    {"--version", 'V', nullptr, "print the version and exit", Complete::kNothing, "", nullptr},
};

// The empty word marks the console, and brackets around an operand make it optional. Names in an
// options string must be spelled as in kOptions and parted by single spaces; where the string runs
// over two literals, the space has to stand inside one of them or two names would join. Their
// order is the order help shows. --help and --version are not listed, because Takes accepts them
// for every command and OptionsOf appends them.
constexpr Command kCommands[] = {
    // The console itself does not pin; it takes the pinning service's options
    // so that they may stand before any command, as --api does.
    {"", Action::kConsole, "", Complete::kNothing, "the interactive menu",
     "--api --api-auth --gateway --pin-service --pin-token-file",
     "Without a command it runs the interactive menu: 1 downloads a pad's export into addedPads/ and adds it to "
     "IPFS, 2 fetches content by IPFS hash into gettedPads/, 0 exits (status 3)."},
    {"add", Action::kAdd, "PAD-LINK", Complete::kNothing, "publish a pad's export and print its hash",
     "--format --name --cid-version --pin --pin-background --timeout --json --api --api-auth --pin-service "
     "--pin-token-file",
     "Downloads the pad's export into addedPads/, adds it to IPFS and prints its hash. With --name it then points "
     "the node's name for key KEY at the hash (the key made where the node lacks it; \"self\" is the node's own) "
     "and prints that name, /ipns/<key id>. With --pin the pinning service is then asked to keep the hash online "
     "(as pin does), and \"pinned <hash> at <host>\" follows. With --json: one object with \"hash\", \"format\", "
     "\"pad\", \"file\" (the local copy), \"size\" (its bytes), \"name\" once the name points at the hash and "
     "\"pin\" once it is pinned."},
    {"get", Action::kGet, "HASH", Complete::kNothing, "retrieve content by hash into gettedPads/",
     "--output --timeout --json --api --api-auth --gateway",
     "Retrieves HASH into gettedPads/ and prints where it went, gettedPads/HASH.md. HASH may also be a content "
     "path, /ipfs/CID/PATH, /ipns/NAME/PATH, ipfs://CID/PATH, ipns://NAME/PATH or CID/PATH, stored under its last "
     "part, or a gateway link to one, http(s)://HOST/ipfs/CID/PATH, http(s)://CID.ipfs.HOST/PATH (or ipns), whose "
     "host is never contacted. A NAME is resolved afresh (name/resolve, nocache). With --output PATH it stores at "
     "PATH instead (its folder must exist) and prints PATH. Through --gateway, every block of the gateway's answer "
     "is checked against the hash, and a name's signed record against its key first. With --json: one object with "
     "\"hash\", \"path\" and, for a name, \"resolved\"."},
    {"watch", Action::kWatch, "PAD-LINK", Complete::kNothing, "keep a pad published as it changes",
     "--format --every --name --cid-version --pin --pin-background --timeout --json --api --api-auth --pin-service "
     "--pin-token-file",
     "Downloads the pad's export every SECONDS and, when it differs from what was published last, publishes it as "
     "add does, name and pin too, and prints \"<UTC time> <hash> [<name>] [pinned]\"; each new version replaces "
     "the pinning request of the one before, so the service holds the newest. A round that fails prints the time and the "
     "error on standard error, and the next round tries again. Runs until Ctrl-C or SIGTERM. With --json: add's "
     "object and \"time\"."},
    {"pin", Action::kPin, "CID", Complete::kNothing, "have the pinning service keep content online",
     "--pin-background --timeout --json --api --api-auth --pin-service --pin-token-file",
     "Asks the pinning service (--pin-service or QUILLCAST_PIN_SERVICE; its token from QUILLCAST_PIN_TOKEN or "
     "--pin-token-file) to pin CID, naming the node's addresses as where to fetch it, and waits until it is pinned: "
     "\"pinned <cid> at <host>\". --timeout bounds the wait (\"still <status> after N s\"); Ctrl-C stops waiting, "
     "and the request stays. With --pin-background it returns once the service has taken the request. With "
     "--json: {\"hash\", \"pin\": {\"requestid\", \"status\", \"service\"}}."},
    {"pins", Action::kPins, "", Complete::kNothing, "list the pinning requests quillcast made",
     "--timeout --json --pin-service --pin-token-file",
     "Prints one line for each request quillcast made at the pinning service, whatever its status: \"<status> "
     "<cid> <name> <created>\". With --json: one object each, with \"requestid\", \"status\", \"cid\", \"name\", "
     "\"created\", and \"pad\" and \"format\" where known."},
    {"unpin", Action::kUnpin, "CID", Complete::kNothing, "delete every pinning request for CID",
     "--timeout --json --pin-service --pin-token-file",
     "Deletes every request for CID at the pinning service and prints \"unpinned <cid> at <host>\"; \"not pinned "
     "at <host>\" (status 1) when there is none. With --json: {\"hash\", \"unpinned\": [request ids], "
     "\"service\"}."},
    {"help", Action::kHelp, "[COMMAND]", Complete::kCommands, "show a command's help, or this help", "",
     "Prints the help of COMMAND, as COMMAND --help does, or without one the general help, as --help does."},
};

// A null Take marks an option that only asks for information, so take must be tested before it is
// called.
bool IsInformation(const Option& option) { return option.take == nullptr; }

}  // namespace

// A value as a refusal shows it: between quotes, on one line, and
// terminal-safe, for it may come from a script or a pasted text.
std::string Quoted(std::string_view text) {
  // A line feed or tab becomes a backslash and a letter, so a value of two lines still fits in a
  // message of one. This loop does not double backslashes, so a typed backslash and n looks the
  // same as a line feed.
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

// Both spans view constant arrays that last as long as the program, so pointers to their rows may
// be kept.
std::span<const Option> Options() { return kOptions; }
std::span<const Command> Commands() { return kCommands; }

// Matches the full long name or a dash with the short letter, and gives null otherwise. "--out"
// and "-oFILE" match nothing, so the caller must split off a joined value first. The test for 0
// keeps options without a short name out of the second comparison.
const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
    if (option.shortName != 0 && name.size() == 2 && name[0] == '-' && name[1] == option.shortName) return &option;
  }
  return nullptr;
}

// The empty word finds the console's row, and an unknown word gives null.
const Command* FindCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (word == command.word) return &command;
  }
  return nullptr;
}

// Whole names are compared, not substrings: pins lists --pin-service but not --pin, and a plain
// search for "--pin" would wrongly find it there.
bool Takes(const Command& command, const Option& option) {
  if (IsInformation(option)) return true;
  std::string_view names = command.options;
  std::string_view name = option.name;
  // For "--timeout --json" the names start at 0 and 10; after the last one, at is past the end and
  // the loop stops. An empty string is never entered.
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find(' ', at);
    if (end == std::string_view::npos) end = names.size();
    if (names.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Gives the command's options in the order of its string, then --help and --version in table
// order. A name without a row in kOptions is skipped, so a misspelled one would be missing from
// the help.
std::vector<const Option*> OptionsOf(const Command& command) {
  std::vector<const Option*> options;
  std::string_view names = command.options;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find(' ', at);
    if (end == std::string_view::npos) end = names.size();
    if (const Option* option = FindOption(names.substr(at, end - at))) options.push_back(option);
    at = end + 1;
  }
  for (const Option& option : kOptions) {
    if (IsInformation(option)) options.push_back(&option);
  }
  return options;
}

// An empty operand has its terminating null at index 0, so it counts as not optional.
bool OperandOptional(const Command& command) { return command.operand[0] == '['; }

// Cuts the first and last character of an optional operand: "[COMMAND]" has 9, and the 7 from
// index 1 are "COMMAND". An empty operand skips the cut, so size() - 2 cannot wrap around.
std::string OperandName(const Command& command) {
  std::string_view operand = command.operand;
  if (OperandOptional(command)) operand = operand.substr(1, operand.size() - 2);
  return std::string(operand);
}

}  // namespace interface
