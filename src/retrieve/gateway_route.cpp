/*
 * Turns an /ipfs/ or /ipns/ path into files on disk by way of an HTTP gateway.
 * ResolveThroughGateway serves /ipns/ paths: it fetches and checks one signed record after another
 * until the path starts at /ipfs/, the form RetrieveFromGateway insists on. That function asks for
 * the content as a CAR, judges the answer by its status and Content-Type, and then lets Unpack
 * pull members from a CarMembers that reads the response. Failures that start with the request's
 * URL are renamed so that the query does not show.
 */
#include "retrieve/gateway_route.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "retrieve/car_members.h"
#include "ipfs/cid.h"
#include "base/fs.h"
#include "http/http.h"
#include "http/query.h"
#include "ipfs/ipns_record.h"
#include "ipfs/multihash.h"
#include "base/text.h"
#include "http/transfer_progress.h"
#include "retrieve/unpack.h"

namespace quillcast {

namespace {

// Compared with types that ParseMediaType has folded to lower case, so both constants must stay in
// lower case to match.
constexpr std::string_view kCarType = "application/vnd.ipld.car";
constexpr std::string_view kRecordType = "application/vnd.ipfs.ipns-record";
// How many names are followed from the one asked for to content.
constexpr int kMaxNames = 8;
// The most of an error answer's body shown in the message.
constexpr std::size_t kShownBody = 200;

// Returns a view into `text`, whose characters must outlive the result. Spaces and tabs alone
// count as blanks, and a text of nothing else comes back empty.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A media type and its parameters, names folded to lower case, values
// unquoted.
struct MediaType {
  std::string type;
  // In the order they came; a name given twice is kept twice.
  std::vector<std::pair<std::string, std::string>> parameters;

  // The first parameter of that name wins. `name` must be given in lower case, as the stored names
  // are folded.
  std::optional<std::string> Parameter(std::string_view name) const {
    for (const auto& [key, value] : parameters) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Cuts the text at each semicolon: the first piece is the type, the later ones are parameters.
// `Application/X; Order="dfs"` gives the type `application/x` and the parameter `order` with the
// value `dfs`. An empty text gives an empty type, which matches none of the types wanted here.
MediaType ParseMediaType(std::string_view text) {
  MediaType out;
  bool first = true;
  for (;;) {
    const std::size_t semicolon = text.find(';');
    // With no semicolon left, substr takes npos and so the whole rest.
    std::string_view piece = Trimmed(text.substr(0, semicolon));
    std::string lower;
    for (char c : piece) lower += AsciiLower(c);
    if (first) {
      out.type = lower;
      first = false;
    } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      // Taken from `piece`, not `lower`, so the value keeps its case. A later piece without "=" is
      // dropped.
      std::string_view value = Trimmed(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // `eq` was found in `piece` but also fits `lower`, which has one character for each of its
      // characters. The view Trimmed returns points into a temporary, so it is copied before the
      // statement ends.
      out.parameters.emplace_back(std::string(Trimmed(lower.substr(0, eq))), std::string(value));
    }
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return out;
}

// The root CID, refused as an argument when it cannot be retrieved here.
Error CheckRoot(std::string_view hash, Cid& cid) {
  if (Error err = ParseCid(hash, cid)) return err;
  if (cid.codec != kCodecDagPb && cid.codec != kCodecRaw) {
    return Error::Fail(ErrorKind::kInvalidArgument,
                       std::string(hash) + ": not UnixFS content (codec " + CodecName(cid.codec) + ")");
  }
  // The message is kept but the kind is replaced, because the hash function came in with the
  // caller's path.
  if (Error err = CheckHashFunction(cid.hash)) return Error::Fail(ErrorKind::kInvalidArgument, err.message);
  return {};
}

// A failure the HTTP layer names by the whole URL, renamed by the request
// as messages name it: without the query, which is the same for every one.
Error Renamed(Error error, const std::string& urlPrefix, const std::string& shownPrefix) {
  // A message with another beginning, such as one about a local file, passes through unchanged.
  if (error.message.starts_with(urlPrefix)) error.message = shownPrefix + error.message.substr(urlPrefix.size());
  return error;
}

// A failure status, with what a plain-text body says first.
Error StatusFailure(http::Response& answer) {
  std::string cause = std::to_string(answer.status());
  if (!answer.reason().empty()) cause += " " + answer.reason();
  const MediaType type = ParseMediaType(answer.Header("Content-Type").value_or(""));
  if (type.type == "text/plain") {
    std::string body(kShownBody + 1, '\0');
    std::size_t got = 0;
    // One read may give less than asked, so reading goes on until the buffer is full or the body
    // ends. A failed read only ends the excerpt: the status is the failure to report.
    while (got < body.size()) {
      ReadResult r = answer.Read(std::span<char>(body.data() + got, body.size() - got));
      if (r.error || r.size == 0) break;
      got += r.size;
    }
    body.resize(got);
    // Without a newline, find gives npos and all that was read counts as the line.
    std::string_view line = Trimmed(std::string_view(body).substr(0, body.find('\n')));
    if (line.size() > kShownBody) line = line.substr(0, kShownBody);
    if (!line.empty()) cause += " (" + std::string(line) + (line.size() == kShownBody ? "...)" : ")");
  }
  return answer.Fail(ErrorKind::kBrokenAnswer, cause);
}

// How the answer's Content-Type says its blocks come.
Error ReadCarType(const http::Response& answer, Repeats& repeats) {
  const std::optional<std::string> header = answer.Header("Content-Type");
  if (!header) return answer.Fail(ErrorKind::kBrokenAnswer, "the answer has no Content-Type, so it is not a CAR");
  const MediaType type = ParseMediaType(*header);
  if (type.type != kCarType) {
    return answer.Fail(ErrorKind::kBrokenAnswer,
                       "the answer is " + DoubleQuoted(type.type) + ", not a CAR (" + std::string(kCarType) + ")");
  }
  // A missing version is accepted; only a stated one other than 1 is refused.
  if (auto version = type.Parameter("version"); version && *version != "1") {
    return answer.Fail(ErrorKind::kBrokenAnswer, "a CAR of version " + DoubleQuoted(*version) + ", not 1");
  }
  // Unlike the version, the order must be stated: a missing one becomes an empty string and is
  // refused below.
  const std::string order = type.Parameter("order").value_or("");
  if (order != "dfs") {
    return answer.Fail(ErrorKind::kBrokenAnswer,
                       "the CAR's blocks come in " + (order.empty() ? std::string("no stated order") : "order " + DoubleQuoted(order)) +
                           ", not depth-first (order=dfs), so they cannot be checked as they arrive");
  }
  const std::string dups = type.Parameter("dups").value_or("");
  // A missing `dups` and one with any other value both count as unstated, which is no failure; the
  // walk is told through `repeats`.
  repeats = dups == "y" ? Repeats::kSent : dups == "n" ? Repeats::kNotSent : Repeats::kUnstated;
  return {};
}

// Whether no control character is in `path`: later messages show the name
// and the segments of a record's value as they are, and a record's signer
// is no more trusted with the terminal than any sender.
bool ShownAsItIs(const ContentPath& path) {
  // Text that escaping leaves unchanged had nothing in it to escape.
  if (ControlsEscaped(path.root) != path.root) return false;
  for (const std::string& segment : path.segments) {
    if (ControlsEscaped(segment) != segment) return false;
  }
  return true;
}

// The name a path's root stands for, refused before anything is asked
// when it is no key of a kind that can be checked.
Error NameOf(const std::string& root, IpnsName& name) {
  Error err = ParseIpnsName(root, name);
  // The dot matters only after parsing has failed and the root does not look like a key, so
  // `docs.example.org` gets the DNSLink message while other bad names keep the parser's own.
  if (err && !IsIpnsKeyName(root) && root.find('.') != std::string::npos) {
    return Error::Fail(ErrorKind::kInvalidArgument, root + ": a DNSLink name cannot be checked; use the node route");
  }
  return err;
}

// The record the gateway holds for `name`: at most one byte more than a
// record may take, so that one too large is known as such unread.
Error FetchRecord(const GatewayAddress& gateway, const std::string& name, std::chrono::milliseconds timeout,
                  std::string& bytes) {
  http::Request request;
  request.profile = http::Profile::kDownload;
  request.method = "GET";
  request.url = GatewayUrl(gateway) + "/ipns/" + PathSegmentEscape(name);
  request.timeout = timeout;
  request.headers = {"Accept: " + std::string(kRecordType)};
  std::unique_ptr<http::Response> answer;
  if (Error err = http::Send(std::move(request), answer)) return err;
  if (answer->status() != 200) return StatusFailure(*answer);
  const MediaType type = ParseMediaType(answer->Header("Content-Type").value_or(""));
  if (type.type != kRecordType) {
    return answer->Fail(ErrorKind::kBrokenAnswer, "the answer is " + DoubleQuoted(type.type) + ", not an IPNS record (" +
                                                      std::string(kRecordType) + ")");
  }
  std::vector<char> buf(4096);
  bytes.clear();
  // An answer that ends within the limit returns from inside the loop. Leaving the loop means more
  // than kMaxIpnsRecord bytes are held, enough to show the record is too large, so the rest is
  // abandoned.
  while (bytes.size() <= kMaxIpnsRecord) {
    ReadResult got = answer->Read(buf);
    if (got.error) return got.error;
    if (got.size == 0) return {};
    bytes.append(buf.data(), got.size);
  }
  answer->Abandon();
  return {};
}

}  // namespace

Error ResolveThroughGateway(const GatewayAddress& gateway, const ContentPath& path, std::chrono::milliseconds timeout,
                            ContentPath& resolved) {
  // Works on a copy, so `resolved` is left alone when a step fails.
  ContentPath at = path;
  for (int names = 0; at.ipns; ++names) {
    // Checked before the fetch: with a limit of 8, names 0 to 7 are followed and a ninth in a row
    // fails without being asked for. This also ends a loop of names that point at each other.
    if (names == kMaxNames) return Error::Fail(ErrorKind::kBrokenAnswer, "too many names in a row");
    IpnsName name;
    if (Error err = NameOf(at.root, name)) return err;
    std::string bytes;
    if (Error err = FetchRecord(gateway, at.root, timeout, bytes)) return err;
    IpnsRecord record;
    if (Error err = CheckIpnsRecord(name, bytes, std::chrono::system_clock::now(), record)) return err;
    ContentPath value;
    // The order counts: `value` is filled by ParseContentPath, so ShownAsItIs can look at it only
    // after that succeeded.
    if ((!record.value.starts_with("/ipfs/") && !record.value.starts_with("/ipns/")) ||
        ParseContentPath(record.value, value) || !ShownAsItIs(value)) {
      return Error::Fail(ErrorKind::kBrokenAnswer, "the record for " + at.root + " is malformed: its value " +
                                                       DoubleQuoted(record.value) + " is no /ipfs/ or /ipns/ path");
    }
    // What followed the name goes after the record's own path: /ipns/N/x/y with the value
    // /ipfs/R/docs becomes /ipfs/R/docs/x/y.
    value.segments.insert(value.segments.end(), at.segments.begin(), at.segments.end());
    at = std::move(value);
  }
  resolved = std::move(at);
  return {};
}

Error RetrieveFromGateway(const GatewayAddress& gateway, const ContentPath& path, std::string_view directory,
                          std::string_view name, const ProgressFn& report, std::chrono::milliseconds timeout) {
  if (path.ipns) return Error::Fail(ErrorKind::kInvalidArgument, "/ipns/" + path.root + ": a name not yet resolved");
  Cid root;
  // Done before the mkdir and the request, so a root that cannot be retrieved leaves no directory
  // behind.
  if (Error err = CheckRoot(path.root, root)) return err;
  const std::string dir(directory);
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fs::SysError("mkdir", dir, errno);

  http::Request request;
  request.profile = http::Profile::kDownload;
  request.method = "GET";
  // Kept apart from the URL sent, which adds the query, because messages are to show this form.
  std::string shown = GatewayUrl(gateway) + "/ipfs/" + path.root;
  for (const std::string& segment : path.segments) shown += "/" + PathSegmentEscape(segment);
  request.url = shown + "?dag-scope=all";
  request.timeout = timeout;
  request.headers = {"Accept: application/vnd.ipld.car; version=1; order=dfs; dups=y"};
  // Declared before `answer` so that it is destroyed after it: the request carries a plain pointer
  // to it as observer.
  TransferProgress progress(report, Transfer::kRetrieve);
  request.observer = &progress;
  // Both prefixes are built before Send, as the request is moved into it and its method and URL
  // cannot be relied on afterwards.
  const std::string urlPrefix = http::ErrorPrefix(request.method, request.url);
  const std::string shownPrefix = http::ErrorPrefix(request.method, shown);
  std::unique_ptr<http::Response> answer;
  if (Error err = http::Send(std::move(request), answer)) return Renamed(err, urlPrefix, shownPrefix);
  if (answer->status() != 200) return Renamed(StatusFailure(*answer), urlPrefix, shownPrefix);

  CarWalk walk;
  // Sets walk.repeats from the header, so it has to come before `walk` is moved into the members.
  if (Error err = ReadCarType(*answer, walk.repeats)) return Renamed(err, urlPrefix, shownPrefix);
  walk.root = std::move(root);
  walk.segments = path.segments;
  walk.name = path.LocalName();
  walk.keepDirectory = dir;
  // Already the form without the query, so Renamed has nothing to replace in messages that start
  // with it.
  walk.messagePrefix = shownPrefix;
  // Reads from `answer`, which must therefore outlive it; being declared later, `members` is
  // destroyed first.
  CarMembers members(answer->Reader(), std::move(walk));
  UnpackHooks hooks;
  // The hooks hold references to locals of this function, so they must not be called after it
  // returns.
  hooks.whileWriting = [&progress] { progress.TickWriting(); };
  hooks.stopReading = [&answer] { answer->Abandon(); };
  return Renamed(Unpack(members, dir + "/" + std::string(name), hooks), urlPrefix, shownPrefix);
}

}  // namespace quillcast
