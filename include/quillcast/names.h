// IPNS names: one address that follows a pad's published content.
#ifndef QUILLCAST_NAMES_H_
#define QUILLCAST_NAMES_H_

#include <string>
#include <string_view>

#include "quillcast/error.h"
#include "quillcast/options.h"

namespace quillcast {

// The address a name gives: "/ipns/<key id>" once published.
struct NameResult {
  std::string name;  // "/ipns/<key id>", empty unless the call succeeded
  Error error;
};

// Whether `key` may name one of the node's keys here: 1 to 64 of letters,
// digits, "-", "_" and "."; not starting with "." or "-".
bool IsKeyName(std::string_view key);

// Points the node's IPNS name for key `key` at "/ipfs/<hash>" and returns
// that name. The key is made (type ed25519, key/gen) when the node's
// key/list does not have it; then name/publish with arg=/ipfs/<hash>,
// key=<key>, allow-offline=true. An answer whose "Value" is another path
// than "/ipfs/<hash>" fails with "name/publish: the node published <value>,
// not /ipfs/<hash>" (kind kBrokenAnswer; <value> is "nothing" when the
// answer has none). "self" is the node's own key, taken as `ipfs name
// publish` takes it. A key IsKeyName refuses, or an empty hash, fails with
// kInvalidArgument before anything is sent or printed. Writes as Add does:
// only as it returns, warnings on standard error, then its failure on
// standard output unless options.printFailures is false.
NameResult PublishName(std::string_view hash, std::string_view key);
NameResult PublishName(std::string_view hash, std::string_view key, const Options& options);

}  // namespace quillcast

#endif  // QUILLCAST_NAMES_H_
