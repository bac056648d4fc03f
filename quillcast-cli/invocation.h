// What the command line and the environment ask quillcast-cli to do.
#ifndef QUILLCAST_CLI_INVOCATION_H_
#define QUILLCAST_CLI_INVOCATION_H_

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "quillcast/quillcast.h"

enum class Action {
  kConsole,  // no command: the interactive menu
  kAdd,      // add PAD-LINK
  kGet,      // get HASH
  kWatch,    // watch PAD-LINK
  kPin,      // pin CID
  kPins,     // pins
  kUnpin,    // unpin CID
  kHelp,     // help [COMMAND], COMMAND --help, --help: the help of `operand` ("": the general help)
  kVersion,
};

struct Invocation {
  Action action = Action::kConsole;
  std::string format = "md";            // add and watch; one of the five formats
  std::string operand;                  // the PAD-LINK of add and watch, the HASH of get, help's COMMAND
  std::optional<std::string> api;       // --api, the last one given
  std::optional<std::string> apiAuth;   // --api-auth, the last one given
  std::optional<std::string> gateway;   // --gateway, the last one given ("" turns it off)
  std::optional<std::string> pinService;    // --pin-service, the last one given
  std::optional<std::string> pinTokenFile;  // --pin-token-file, the last one given
  // The options of the commands for scripts; for each, the last one given.
  std::optional<std::string> name;      // --name KEY (add, watch): a key quillcast::IsKeyName takes
  std::optional<std::string> output;    // -o/--output PATH (get): where to store instead of gettedPads
  bool json = false;                    // --json (add, get, watch)
  std::chrono::milliseconds timeout{0};  // --timeout SECONDS (add, get, watch); 0: none
  int cidVersion = 0;                   // --cid-version 0|1 (add, watch)
  std::chrono::milliseconds every{60000};  // --every SECONDS (watch): at least 50 ms
  bool pin = false;            // --pin (add, watch), or --pin-background there
  bool pinBackground = false;  // --pin-background (add, watch, pin)
};

// Whether the invocation asks a pinning service for anything.
bool UsesPinService(const Invocation& invocation);

// A command line or environment that cannot be followed. `message` says
// what is wrong and names the argument at fault, never a secret: an unknown
// option is named without its value, an address that may hold a password is
// not shown, and every argument shown is terminal-safe. `usage` is the usage
// text that applies, empty when the message says enough.
struct UsageError {
  std::string message;
  std::string usage;
};

// Reads the arguments after the program name, by the table of commands and
// options (interface.h). Options of the whole program (--api, --api-auth,
// --gateway, as "--api ADDRESS" or "--api=ADDRESS") may stand before the
// command, which must take each of them, and among the command's own
// options, before or after its operand; "--" ends the options. A command
// refuses an option it does not use. --help (-h) and --version (-V) take
// nothing after them before a command; after one, they stand for the whole
// command line. Every value is checked here, so that nothing is sent for a
// wrong one.
std::optional<UsageError> ReadArguments(std::span<char* const> args, Invocation& out);

// The node address and credentials to use: --api, else QUILLCAST_API, else
// the local node on port 5001; --api-auth, else QUILLCAST_API_AUTH, else
// none; --gateway, else QUILLCAST_GATEWAY, else none (an empty --gateway
// turns it off whatever the variable holds). A variable that is set but
// empty counts as unset. An address or a secret that cannot be used is
// refused here, before anything is sent; the message names a wrong address
// unless it holds "@", and never repeats a secret.
std::optional<UsageError> NodeOptions(const Invocation& invocation, quillcast::Options& out);

// The pinning service and its access token, when the invocation uses one:
// --pin-service, else QUILLCAST_PIN_SERVICE (required then); the token from
// the first line of --pin-token-file, else QUILLCAST_PIN_TOKEN, else none.
// The token is never taken from an option's value and never shown. A token
// file that others may read gives a warning line in `warning`, as ssh gives
// one for a key.
std::optional<UsageError> PinServiceOptions(const Invocation& invocation, quillcast::Options& out,
                                            std::string& warning);

#endif  // QUILLCAST_CLI_INVOCATION_H_
