// quillcast: copies documents between a collaborative pad server and IPFS.
//
// The two operations talk to the IPFS node whose HTTP API listens on
// 127.0.0.1:5001 (or where Options say) and keep their files below the
// current working directory: "addedPads" for local copies of published pads,
// "gettedPads" for retrieved content. Both report failures as values;
// nothing here throws. This header includes the others of the library, each
// of which holds one concept: error.h (failures), node_address.h (where the
// node is and its credentials), progress.h (reports of a running transfer),
// terminal.h (writing peer text safely), interrupt.h (cancelling).
#ifndef QUILLCAST_QUILLCAST_H_
#define QUILLCAST_QUILLCAST_H_

#include <array>
#include <string>
#include <string_view>

#include "quillcast/error.h"
#include "quillcast/interrupt.h"
#include "quillcast/node_address.h"
#include "quillcast/progress.h"
#include "quillcast/terminal.h"

namespace quillcast {

struct Options {
  NodeAddress node;
  // Sent to the node, and only to the node, as its Authorization header, in
  // the node's own form "basic:USER:PASSWORD" or "bearer:TOKEN" (see
  // NodeAuthorizationHeader); empty sends none. Never part of any message. A
  // secret in neither form fails the call as an invalid argument before
  // anything is printed, made or sent.
  std::string nodeAuthorization;
  // Whether Add and Get print their failures on standard output as they
  // return them.
  bool printFailures = true;
  ProgressFn progress;
};

// The formats a pad can be published in, as Add takes them ("md" is the
// pad server's markdown export).
inline constexpr std::array<std::string_view, 5> kFormats{"md", "txt", "html", "pdf", "odt"};

// Whether Add takes `format`: one of kFormats, exactly as written there.
bool IsFormat(std::string_view format);

struct AddResult {
  std::string hash;  // empty unless the call succeeded
  Error error;
};

// Publishes one pad.
//
// `format` must be one of kFormats (IsFormat); anything else fails with
// "No valid extension" before anything is printed or made. `padLink` must
// begin with http:// or https:// (in any case); anything else fails as an
// invalid argument before anything is made or sent.
//
// Downloads the pad's export, `padLink` + "/export/" + export name; of a
// link as a browser's address bar shows it, a "#" and what follows are
// dropped and the export goes before the "?" and its query. The pad name is
// the last "/"-separated piece of the link's path. Replaces
// "addedPads/<pad name>.<format>" with the body atomically, then adds that
// copy to the node and returns the last "Hash" of the node's answer. No
// message shows the user part of a link ("user:password@"): it is "***"
// there.
//
// A final answer (after redirects) with status 400 or above fails with
// "GET <url>: <status> <reason phrase>" (kind kPadServer; the reason left
// out when the server sent none; a 404 to the markdown export adds a hint
// to try txt or html). Then, as when no answer arrives, the local copy is
// left as it was and nothing is sent to the node.
//
// Add writes only as it returns, once every transfer has reported itself
// finished: first a line on standard error for each node error answer it
// could not decode (whatever printFailures says), then, unless
// options.printFailures is false, its failure after the format check on
// standard output.
AddResult Add(std::string_view padLink, std::string_view format);
AddResult Add(std::string_view padLink, std::string_view format, const Options& options);

// Retrieves the content behind `hash` through the node and unpacks the node's
// tar answer to "gettedPads/<name>". An answer that holds no entry (an empty
// body, or only the archive's end) fails with "the node's answer holds no
// entry" (kind kBrokenAnswer), and nothing is made. Entries that would land
// outside that path or pass through a symbolic link are refused. Each file is
// written under a temporary name and renamed into place when complete, so a
// failed retrieval never leaves a torn file; entries completed before a
// failure stay. The answer is received on the calling thread while up to
// three threads of Get's own write the files; they have ended when Get
// returns, and what they make appears in the archive's order. Get writes as
// Add does: only as it returns, warnings on standard error, then its failure
// on standard output unless options.printFailures is false.
Error Get(std::string_view hash, std::string_view name);
Error Get(std::string_view hash, std::string_view name, const Options& options);

}  // namespace quillcast

#endif  // QUILLCAST_QUILLCAST_H_
