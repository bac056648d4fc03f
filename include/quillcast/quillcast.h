// quillcast: copies documents between a collaborative pad server and IPFS.
//
// The two operations talk to the IPFS node whose HTTP API listens on
// 127.0.0.1:5001 (or where Options say) and keep their files below the
// current working directory: "addedPads" for local copies of published pads,
// "gettedPads" for retrieved content. Both report failures as values;
// nothing here throws. This header includes the others of the library, each
// of which holds one concept: error.h (failures), node_address.h (where the
// node and a gateway are, and the node's credentials), options.h (how an
// operation is to talk to them), progress.h (reports of a running transfer),
// terminal.h (writing peer text safely), interrupt.h (cancelling),
// names.h (IPNS names for published content) and pins.h (keeping it online
// at a pinning service).
#ifndef QUILLCAST_QUILLCAST_H_
#define QUILLCAST_QUILLCAST_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillcast/error.h"
#include "quillcast/interrupt.h"
#include "quillcast/names.h"
#include "quillcast/node_address.h"
#include "quillcast/options.h"
#include "quillcast/pins.h"
#include "quillcast/progress.h"
#include "quillcast/terminal.h"

namespace quillcast {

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
// invalid argument before anything is made or sent. The folder addedPads is
// made on first use; one that cannot be made fails with "mkdir addedPads:
// <cause>" (kFileSystem) before anything is sent.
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

// Where Add keeps the local copy of `padLink` in `format`, relative to the
// working directory: "addedPads/<pad name>.<format>", the pad name being the
// last "/"-separated piece of the link.
std::string LocalCopyPath(std::string_view padLink, std::string_view format);

// Add in its two halves, for a caller that looks at a small export before
// it decides to publish it; AddIfChanged (below) decides by its digest,
// whatever its size (a pad watched for changes).

// A pad's export as the pad server sent it (gzip coding undone).
struct ExportResult {
  std::string bytes;  // empty unless the call succeeded (or the export is empty)
  Error error;
};

// Downloads the export as Add does, from the same address, with the same
// failures and texts, and gives it whole in memory. Nothing is made on disk
// and nothing is sent to the node. An export of more than 64 MiB (after the
// gzip coding is undone) is not held: the call fails with "GET <url>: the
// export is larger than 64 MiB" (kind kBrokenAnswer) once that much has
// come; AddIfChanged takes any size. Writes as Add does, as it returns.
ExportResult DownloadExport(std::string_view padLink, std::string_view format, const Options& options);

// Publishes `exportBytes` as Add publishes a download: replaces the local
// copy (LocalCopyPath) with them atomically, then adds that copy to the node
// and returns the last "Hash" of the node's answer. A failure of the add
// leaves the local copy replaced, as Add does. Fails with "No valid
// extension" for a format Add refuses, before anything is made; writes as
// Add does, as it returns.
AddResult AddExport(std::string_view padLink, std::string_view format, std::string_view exportBytes,
                    const Options& options);

// The SHA-256 digest of an export's bytes, by which AddIfChanged tells
// whether it changed.
using ExportDigest = std::array<std::uint8_t, 32>;

// The digest of the local copy of `padLink` in `format` (LocalCopyPath) as
// it is on disk, read in pieces of 64 KiB; nothing when there is none, or
// it is not a regular file that can be read.
std::optional<ExportDigest> LocalCopyDigest(std::string_view padLink, std::string_view format);

struct ChangedExportResult {
  bool changed = false;   // the export's digest differed from the one given
  ExportDigest digest{};  // the export's, once it has been downloaded whole
  std::uint64_t size = 0;  // its size in bytes, likewise
  std::string hash;       // the node's hash, when changed and published
  Error error;
};

// Add for an export that may be the one published last, whatever its
// size: downloads it as Add does, into a pending file beside the local copy
// (never held whole in memory), taking its digest on the way. When the
// digest equals `published`, the pending file is dropped: the local copy is
// left as it was, untouched, and nothing is sent to the node (`changed`
// false, no error). Otherwise the local copy is replaced with it
// atomically and added to the node as Add adds it; `hash` is the node's.
// Checks, failures, texts and writes are Add's: a failed download leaves
// the local copy as it was, a failed add leaves it replaced.
ChangedExportResult AddIfChanged(std::string_view padLink, std::string_view format,
                                 const std::optional<ExportDigest>& published, const Options& options);

// Where retrieved content went, relative to the working directory.
struct GetResult {
  std::string path;  // "gettedPads/<local name>.md"; empty unless the call succeeded
  Error error;
  // "/ipfs/<cid>[/<path>]" that an /ipns/ path was resolved to; empty for
  // an /ipfs/ path and unless the call succeeded.
  std::string resolved;
};

// Retrieves the content at `contentPath` through the node and unpacks the
// node's tar answer to "gettedPads/<local name>.md", returning that path.
//
// `contentPath` is a plain hash, "/ipfs/<cid>[/<path>]", "/ipns/<name>[/<path>]",
// "ipfs://<cid>[/<path>]", "ipns://<name>[/<path>]" or "<cid>/<path>" (as
// `ipfs get` takes them; a trailing "/" is ignored), or a gateway link to
// one of those: "http(s)://HOST[:PORT]/ipfs/<cid>[/<path>]" (or /ipns/) and
// "http(s)://<cid>.ipfs.HOST[/<path>]" (or <name>.ipns.), whose host is
// never contacted; any other http(s) link fails with "not a content path:
// <link> (a link to a gateway's /ipfs/ or /ipns/ path is taken)". An
// /ipns/ name is first resolved afresh, name/resolve with nocache=true, and
// GetResult::resolved says to what. The node is asked for
// "/ipfs/..." (a plain hash goes as it is); the local name is
// the last segment of the path, or the hash or name itself when there is no
// path, as `ipfs get` names its output: a plain hash stores
// "gettedPads/<hash>.md". An answer that holds no entry (an empty body, or
// only the archive's end) fails with "the node's answer holds no entry"
// (kind kBrokenAnswer), and nothing is made. A text whose last segment is missing (the empty
// text too), that has a "." or ".." segment anywhere, or that holds a NUL
// fails with "not a content path: <text>" (kind kInvalidArgument) before
// anything is made, sent or printed, so nothing is ever written outside
// gettedPads.
//
// Entries that would land outside the local path or pass through a
// symbolic link are refused. Each file is written under a temporary name
// and renamed into place when complete, so a failed retrieval never leaves a
// torn file; entries completed before a failure stay. The answer is received
// on the calling thread while up to three threads of Get's own write the
// files; they have ended when Get returns, and what they make appears in the
// archive's order. Get writes as Add does: only as it returns, warnings on
// standard error, then its failure after the checks of its arguments on
// standard output unless options.printFailures is false. The folder
// gettedPads is made on first use; one that cannot be made fails with
// "mkdir gettedPads: <cause>" (kFileSystem) before anything is sent.
//
// With options.gateway set, nothing is sent to the node: Get asks the
// gateway for GET /ipfs/<cid>[/<path>]?dag-scope=all as a CAR in depth-first
// order and checks every block against the CID it is expected under before
// using it (sha2-256, sha2-512, blake2b-256; identity CIDs hold their block),
// from the root down the path and through the DAG at its end, so what is
// stored is exactly what the path names, whoever sent it. The members it
// makes are unpacked as the node's tar is, with the same containment,
// atomic files and refusals. A root that is no CID, names content other
// than UnixFS (codec dag-pb or raw) or a hash function that cannot be
// checked fails before anything is made or sent (kInvalidArgument). An
// /ipns/ name is first resolved through the gateway by its signed record,
// checked (size, strict decoding, signature, validity: see
// ResolveThroughGateway in the sources): a record not signed by the name's Ed25519 key, expired,
// or malformed in any way fails with its own message, a DNSLink name with
// "<name>: a DNSLink name cannot be checked; use the node route"
// (kInvalidArgument), and nothing is stored. A failure of the gateway's answer reads
// "GET <gateway url>/ipfs/<cid>[/<path>]: <what>", and the first one in the
// stream ends the retrieval with what came before it made and nothing of
// the member it struck in.
GetResult Get(std::string_view contentPath);
GetResult Get(std::string_view contentPath, const Options& options);

// As Get(contentPath, options), but stores under "gettedPads/<name>", the
// caller's choice of local name. `name` must be one path component: not
// empty, not "." or "..", without "/" or NUL; anything else fails with "not
// a local name: <name>" (kind kInvalidArgument) before anything is made,
// sent or printed.
Error Get(std::string_view contentPath, std::string_view name);
Error Get(std::string_view contentPath, std::string_view name, const Options& options);

// As Get(contentPath, options), but stores at `target` (relative to the
// working directory, or absolute) in place of "gettedPads/<local name>.md",
// as `ipfs get -o` does, and returns `target` as given: the same atomic
// files, and the same containment of a directory's entries below `target`.
// Its folder is not made: one that is missing, or no directory, fails with
// "stat <folder>: no such file or directory" or "...: not a directory"
// (kFileSystem) before anything is sent. A `target` that ends in no name
// ("", "/", ".", "..", a trailing "/." ) fails with "not a path to store at:
// <target>" (kInvalidArgument) before anything is printed, made or sent.
GetResult GetToPath(std::string_view contentPath, std::string_view target, const Options& options);

}  // namespace quillcast

#endif  // QUILLCAST_QUILLCAST_H_
