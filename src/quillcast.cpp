// Add and Get, step by step.
#include "quillcast/quillcast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <type_traits>
#include <vector>

#include "retrieve/content_path.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "retrieve/gateway_route.h"
#include "http/http.h"
#include "node/json_stream.h"
#include "node/name_resolve.h"
#include "http/multipart.h"
#include "node/node_client.h"
#include "base/outcome.h"
#include "retrieve/tar_reader.h"
#include "http/transfer_progress.h"
#include "retrieve/unpack.h"

namespace quillcast {

namespace {

constexpr const char* kAddedPads = "addedPads";
constexpr const char* kGettedPads = "gettedPads";
// The most of an export DownloadExport holds in memory.
constexpr std::size_t kMaxExportInMemory = std::size_t{64} << 20;

static_assert(std::is_same_v<ExportDigest, Sha256Digest>);

// Makes the folder an operation keeps its files in, on first use; one that
// is there already is taken as it is. A folder that cannot be made is
// reported with the cause ("mkdir addedPads: permission denied"), before
// anything is sent, rather than as the first file that cannot be opened in
// it.
Error MakeFolder(const char* name) {
  if (::mkdir(name, 0777) == 0 || errno == EEXIST) return {};
  return fs::SysError("mkdir", name, errno);
}

// The pad server's name for a format's export: the format's own, but for
// markdown.
std::string_view ExportName(std::string_view format) { return format == "md" ? "markdown" : format; }

// Where a pad's export is, and the pad's name, for a pad link. A link taken
// from a browser's address bar may carry a query ("?showChat=false") and a
// fragment ("#L2"): the export goes on the path, before the query, the
// fragment is the browser's own and dropped, and the pad's name is the
// path's last piece. A link with neither is taken as it is.
struct PadExport {
  std::string url;
  std::string padName;
};

PadExport ExportOf(std::string_view link, std::string_view exportName) {
  link = link.substr(0, link.find('#'));
  const std::size_t query = link.find('?');
  const std::string_view path = link.substr(0, query);
  PadExport where;
  where.url = std::string(path) + "/export/" + std::string(exportName);
  where.padName = path.substr(path.rfind('/') + 1);
  if (query != std::string_view::npos) where.url += link.substr(query);
  return where;
}

// A final answer of 400 or above: "<status> <reason phrase>", and a hint
// where a pad server is known to lack the export (the markdown export
// needs a plugin that many pad servers do not have).
Error PadServerFailure(const http::Response& answer, std::string_view exportName) {
  std::string cause = std::to_string(answer.status());
  if (!answer.reason().empty()) cause += " " + answer.reason();
  if (answer.status() == 404 && exportName == "markdown") {
    cause += " (this pad server has no markdown export; try txt or html)";
  }
  return answer.Fail(ErrorKind::kPadServer, cause);
}

// The local copy's name inside addedPads: the pad's name, ".", the format.
std::string LocalCopyName(std::string_view padLink, std::string_view format) {
  return ExportOf(padLink, ExportName(format)).padName + "." + std::string(format);
}

// Asks the pad server for the export at `url`; the answer is handed over,
// its body unread, only when its status is below 400.
Error RequestExport(const std::string& url, std::string_view exportName, const Options& options,
                    TransferProgress& progress, std::unique_ptr<http::Response>& answer) {
  http::Request request;
  request.profile = http::Profile::kDownload;
  request.method = "GET";
  request.url = url;
  request.observer = &progress;
  request.timeout = options.timeout;
  if (Error err = http::Send(std::move(request), answer)) return err;
  if (answer->status() >= 400) return PadServerFailure(*answer, exportName);
  return {};
}

// A body that broke off has always been shown without a line feed; an
// interrupt is the user's own doing and gets a line of its own, and so does
// the user's time limit running out.
Outcome BodyFailure(Error error) {
  const bool stopped = error.kind == ErrorKind::kInterrupted || error.kind == ErrorKind::kTimedOut;
  return {std::move(error), /*noLineFeed=*/!stopped};
}

// Starts the new local copy `fileName` in addedPads, unseen until it is
// committed; `dir` holds addedPads open for as long as `copy` needs it.
Error StartLocalCopy(const std::string& fileName, fs::Fd& dir, fs::PendingFile& copy) {
  dir = fs::Fd(::open(kAddedPads, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fs::SysError("open", std::string(kAddedPads) + "/" + fileName, errno);
  return fs::PendingFile::Create(dir.get(), kAddedPads, fileName, 0644, copy);
}

// Downloads the export into `copy`, a temporary file beside the local copy
// that `dir` holds open, and tells its size and SHA-256 digest; the caller
// decides whether it replaces the local copy. Nothing is made before the pad
// server's own answer has shown a status below 400.
struct PendingExport {
  fs::Fd dir;
  fs::PendingFile copy;
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

Outcome DownloadPending(const std::string& url, std::string_view exportName, const std::string& fileName,
                        const Options& options, PendingExport& pending) {
  TransferProgress progress(options.progress, Transfer::kDownload);
  std::unique_ptr<http::Response> answer;
  if (Error err = RequestExport(url, exportName, options, progress, answer)) return {err};
  if (Error err = StartLocalCopy(fileName, pending.dir, pending.copy)) return {err};

  Sha256 hash;
  std::vector<char> buf(http::kReadAtOnce);
  for (;;) {
    ReadResult got = answer->Read(buf);
    if (got.error) return BodyFailure(got.error);
    if (got.size == 0) break;
    if (Error err = pending.copy.Write(buf.data(), got.size)) return {err};
    hash.Update(buf.data(), got.size);
    pending.size += got.size;
  }
  pending.digest = hash.Finish();
  return {};
}

// Downloads the export and renames it into place only once the body is
// complete, so a failed or partial download never costs the previous good
// copy.
Outcome DownloadLocalCopy(const std::string& url, std::string_view exportName, const std::string& fileName,
                          const Options& options) {
  PendingExport pending;
  Outcome outcome = DownloadPending(url, exportName, fileName, options, pending);
  if (outcome.error) return outcome;
  return {pending.copy.Commit()};
}

// Replaces the local copy with `bytes` as DownloadLocalCopy does with a
// download: whole, or not at all.
Error WriteLocalCopy(const std::string& fileName, std::string_view bytes) {
  fs::Fd dir;
  fs::PendingFile copy;
  if (Error err = StartLocalCopy(fileName, dir, copy)) return err;
  copy.Reserve(bytes.size());
  if (Error err = copy.Write(bytes.data(), bytes.size())) return err;
  return copy.Commit();
}

// Reads the add answer: a stream of JSON values whose last "Hash" is the
// result. A value without a hash that says it is an error is the node
// reporting a failure after it had begun to answer; in a value with a hash,
// those keys are any other key, whatever their type.
AddResult ReadAddAnswer(http::Response& answer) {
  JsonValueStream values(answer.Reader());
  std::string hash;
  for (;;) {
    std::string valueHash, type, message;
    std::int64_t code = 0;
    JsonField fields[] = {{"Hash", &valueHash},
                          {"Type", &type, /*typeChecked=*/false},
                          {"Message", &message, /*typeChecked=*/false},
                          {"Code", &code, /*typeChecked=*/false}};
    bool end = false;
    if (Error err = values.Next(fields, end)) return {"", err};
    if (end) break;
    if (valueHash.empty() && type == "error") {
      return {"", Error::FromNode(NodeError{"add", std::move(message), code})};
    }
    hash = std::move(valueHash);
  }
  if (hash.empty()) return {"", Error::Fail(ErrorKind::kBrokenAnswer, "no results received")};
  return {std::move(hash), {}};
}

// Reports its progress as the local copy's bytes go out against its size.
AddResult AddToNode(const NodeClient& node, const std::string& path, const Options& options, Warnings& warnings) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {"", fs::SysError("lstat", path, errno)};
  std::string fileName = path.substr(path.rfind('/') + 1);
  std::string boundary;
  if (Error err = NewBoundary(boundary)) return {"", err};
  MultipartBody body;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 1);
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {"", fs::SysError("readlink", path, errno)};
    body = MultipartBody::ForSymlink(boundary, fileName, std::string(target.data(), static_cast<std::size_t>(n)));
  } else if (S_ISREG(st.st_mode)) {
    fs::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return {"", fs::SysError("open", path, errno)};
    body = MultipartBody::ForFile(boundary, fs::AbsolutePath(path), fileName, std::move(file), path);
  } else {
    return {"", Error::Fail(ErrorKind::kFileSystem, "add " + path + ": not a regular file")};
  }

  NodeCommand command;
  command.name = "add";
  command.options = {{"r", "true"}};
  if (options.cidVersion == 1) command.options.emplace_back("cid-version", "1");
  command.timeout = options.timeout;
  command.headers = {"Content-Type: multipart/form-data; boundary=" + boundary,
                     "Content-Disposition: form-data; name=\"files\""};
  TransferProgress progress(options.progress, Transfer::kUpload, static_cast<std::uint64_t>(st.st_size));
  command.body = [&body, &progress](std::span<char> buf) {
    std::uint64_t before = body.ContentRead();
    ReadResult got = body.Read(buf);
    progress.Count(body.ContentRead() - before);
    return got;
  };
  command.progress = &progress;

  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(std::move(command), answer, warnings)) return {"", err};
  AddResult result = ReadAddAnswer(*answer);
  answer->Drain();
  return result;
}

// A link that is not http or https is refused before anything is made,
// and printed as a failure is.
Error CheckPadLink(std::string_view padLink, const Options& options) {
  if (http::HasWebScheme(padLink)) return {};
  Error refused = Error::Fail(ErrorKind::kInvalidArgument, "the pad link must begin with http:// or https://");
  return Conclude({refused}, options.printFailures);
}

// What publishing checks before anything is made or sent, and the
// directory it makes: the format, the CID version, the node's credentials
// (their header value into `authorization`), the link.
Error StartPublishing(std::string_view padLink, std::string_view format, const Options& options,
                      std::string& authorization) {
  if (!IsFormat(format)) return Error::Fail(ErrorKind::kInvalidArgument, "No valid extension");
  if (options.cidVersion != 0 && options.cidVersion != 1) {
    return Error::Fail(ErrorKind::kInvalidArgument, "the CID version is neither 0 nor 1");
  }
  if (Error err = NodeAuthorization(options.nodeAuthorization, authorization)) return err;
  if (Error err = CheckPadLink(padLink, options)) return err;
  if (Error err = MakeFolder(kAddedPads)) return Conclude({err}, options.printFailures);
  return {};
}

// Adds the local copy `fileName` to the node, the last step of publishing,
// and writes what the call has to say.
AddResult AddLocalCopy(const std::string& fileName, const std::string& authorization, const Options& options) {
  Outcome outcome;
  AddResult result = AddToNode(NodeClient(options.node, authorization, options.nodeStartHint), std::string(kAddedPads) + "/" + fileName,
                               options, outcome.warnings);
  outcome.error = std::move(result.error);
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {"", err};
  return result;
}

// The X-Content-Length of a get answer, when it holds a number.
std::optional<std::uint64_t> ContentLength(const http::Response& answer) {
  std::optional<std::string> text = answer.Header("X-Content-Length");
  if (!text || text->empty() || text->size() > 19 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

}  // namespace

bool IsFormat(std::string_view format) {
  for (std::string_view known : kFormats) {
    if (format == known) return true;
  }
  return false;
}

AddResult Add(std::string_view padLink, std::string_view format) { return Add(padLink, format, Options{}); }

AddResult Add(std::string_view padLink, std::string_view format, const Options& options) {
  std::string authorization;
  if (Error err = StartPublishing(padLink, format, options, authorization)) return {"", err};
  const std::string_view exportName = ExportName(format);
  const std::string fileName = LocalCopyName(padLink, format);
  Outcome downloaded = DownloadLocalCopy(ExportOf(padLink, exportName).url, exportName, fileName, options);
  if (downloaded.error) return {"", Conclude(std::move(downloaded), options.printFailures)};
  return AddLocalCopy(fileName, authorization, options);
}

std::string LocalCopyPath(std::string_view padLink, std::string_view format) {
  return std::string(kAddedPads) + "/" + LocalCopyName(padLink, format);
}

ExportResult DownloadExport(std::string_view padLink, std::string_view format, const Options& options) {
  if (!IsFormat(format)) return {"", Error::Fail(ErrorKind::kInvalidArgument, "No valid extension")};
  if (Error err = CheckPadLink(padLink, options)) return {"", err};
  const std::string_view exportName = ExportName(format);
  Outcome outcome;
  std::string bytes;
  {
    TransferProgress progress(options.progress, Transfer::kDownload);
    std::unique_ptr<http::Response> answer;
    outcome.error = RequestExport(ExportOf(padLink, exportName).url, exportName, options, progress, answer);
    std::vector<char> buf(http::kReadAtOnce);
    while (!outcome.error) {
      ReadResult got = answer->Read(buf);
      if (got.error) outcome = BodyFailure(got.error);
      if (got.error || got.size == 0) break;
      // A few kilobytes of gzip can unfold into gigabytes: what is held in
      // memory is bounded, and a larger export goes to disk (Add).
      if (got.size > kMaxExportInMemory - bytes.size()) {
        outcome.error = answer->Fail(ErrorKind::kBrokenAnswer, "the export is larger than 64 MiB");
        break;
      }
      bytes.append(buf.data(), got.size);
    }
  }
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {"", err};
  return {std::move(bytes), {}};
}

std::optional<ExportDigest> LocalCopyDigest(std::string_view padLink, std::string_view format) {
  const std::string path = LocalCopyPath(padLink, format);
  fs::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256 hash;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<std::size_t>(n));
  }
  return hash.Finish();
}

ChangedExportResult AddIfChanged(std::string_view padLink, std::string_view format,
                                 const std::optional<ExportDigest>& published, const Options& options) {
  ChangedExportResult result;
  std::string authorization;
  if (Error err = StartPublishing(padLink, format, options, authorization)) {
    result.error = err;
    return result;
  }
  const std::string_view exportName = ExportName(format);
  const std::string fileName = LocalCopyName(padLink, format);
  {
    PendingExport pending;
    Outcome downloaded =
        DownloadPending(ExportOf(padLink, exportName).url, exportName, fileName, options, pending);
    if (downloaded.error) {
      result.error = Conclude(std::move(downloaded), options.printFailures);
      return result;
    }
    result.digest = pending.digest;
    result.size = pending.size;
    // The same export again: the pending copy goes, and the local copy is
    // left exactly as it was.
    if (published && *published == pending.digest) return result;
    result.changed = true;
    if (Error err = pending.copy.Commit()) {
      result.error = Conclude({err}, options.printFailures);
      return result;
    }
  }
  AddResult added = AddLocalCopy(fileName, authorization, options);
  result.hash = std::move(added.hash);
  result.error = std::move(added.error);
  return result;
}

AddResult AddExport(std::string_view padLink, std::string_view format, std::string_view exportBytes,
                    const Options& options) {
  std::string authorization;
  if (Error err = StartPublishing(padLink, format, options, authorization)) return {"", err};
  const std::string fileName = LocalCopyName(padLink, format);
  if (Error err = WriteLocalCopy(fileName, exportBytes)) return {"", Conclude({err}, options.printFailures)};
  return AddLocalCopy(fileName, authorization, options);
}

Error Get(std::string_view contentPath, std::string_view name) { return Get(contentPath, name, Options{}); }

namespace {

// Asks the node for `path` and unpacks its tar answer into `root`.
Outcome Retrieve(const ContentPath& path, const std::string& root, const std::string& authorization,
                 const Options& options) {
  Outcome outcome;
  TransferProgress progress(options.progress, Transfer::kRetrieve);
  NodeCommand command;
  command.name = "get";
  command.args = {path.NodeArgument()};
  command.progress = &progress;
  command.timeout = options.timeout;
  std::unique_ptr<http::Response> answer;
  outcome.error = NodeClient(options.node, authorization, options.nodeStartHint).Run(std::move(command), answer, outcome.warnings);
  if (outcome.error) return outcome;

  tar::Reader archive(answer->Reader());
  // Kubo says how much file data the archive holds; the progress is then
  // that data as it is unpacked, which is what the total counts.
  if (std::optional<std::uint64_t> total = ContentLength(*answer)) {
    progress.ExpectContent(*total);
    archive.WatchData([&progress](std::uint64_t bytes) { progress.CountContent(bytes); });
  }
  MembersBelowPath members(archive, path);
  UnpackHooks hooks;
  hooks.whileWriting = [&progress] { progress.TickWriting(); };
  hooks.stopReading = [&answer] { answer->Abandon(); };
  Error unpacked = Unpack(members, root, hooks);
  // Once the unpacking has failed the rest of the answer changes nothing:
  // the connection is closed unread.
  Error drained = unpacked ? Error() : answer->Drain();
  // The node reports a failure that struck after it had begun streaming in
  // this trailer, known once the body has ended; the archive may then have
  // ended early at an entry boundary, or been cut inside one. It is the
  // real cause either way.
  std::string streamError = answer->Trailer("X-Stream-Error").value_or("");
  answer.reset();
  if (!streamError.empty()) {
    outcome.error = Error::FromNode(NodeError{"get", streamError, 0});
  } else {
    // An answer that breaks off after the archive's end may have been about
    // to carry that trailer, so it is not reported as stored either.
    outcome.error = unpacked ? unpacked : drained;
  }
  // Nothing to store is no success: the caller would report a path that
  // does not exist.
  if (!outcome.error && archive.members() == 0) {
    outcome.error = Error::Fail(ErrorKind::kBrokenAnswer, "the node's answer holds no entry");
  }
  return outcome;
}

// The /ipfs/ path `value` (a name's value) with the rest of `asked`.
Error Below(const std::string& value, const ContentPath& asked, ContentPath& out) {
  if (Error err = ParseContentPath(value, out)) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "name/resolve: the node's answer names no /ipfs/ path");
  }
  out.segments.insert(out.segments.end(), asked.segments.begin(), asked.segments.end());
  return {};
}

// How a resolved path is reported: always in the /ipfs/ namespace.
std::string ResolvedText(const ContentPath& path) {
  std::string text = "/ipfs/" + path.root;
  for (const std::string& segment : path.segments) text += "/" + segment;
  return text;
}

// Asks the node for the newest value of the name `path` names, then
// retrieves what it points at.
Outcome RetrieveThroughNode(const ContentPath& path, const std::string& root, const std::string& authorization,
                            const Options& options, std::string& resolved) {
  ContentPath target = path;
  Outcome named;
  if (path.ipns) {
    std::string value;
    named.error = ResolveName(NodeClient(options.node, authorization, options.nodeStartHint), path.root, options.timeout, value,
                              named.warnings);
    if (!named.error) named.error = Below(value, path, target);
    if (named.error) return named;
    resolved = ResolvedText(target);
  }
  Outcome got = Retrieve(target, root, authorization, options);
  got.warnings.insert(got.warnings.begin(), named.warnings.begin(), named.warnings.end());
  return got;
}

Error RetrieveThroughGateway(const ContentPath& path, const std::string& folder, std::string_view name,
                             const Options& options, std::string& resolved) {
  ContentPath target;
  if (Error err = ResolveThroughGateway(*options.gateway, path, options.timeout, target)) return err;
  if (path.ipns) resolved = ResolvedText(target);
  return RetrieveFromGateway(*options.gateway, target, folder, name, options.progress, options.timeout);
}

// Retrieves `path` into "<folder>/<name>", from the gateway when there is
// one, else from the node; `folder` is there, or the gateway's route makes
// it.
Error RetrieveInto(const ContentPath& path, const std::string& folder, std::string_view name,
                   const std::string& authorization, const Options& options, std::string& resolved) {
  if (options.gateway) {
    return Conclude(RetrieveThroughGateway(path, folder, name, options, resolved), options.printFailures);
  }
  const std::string root = folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
  return Conclude(RetrieveThroughNode(path, root, authorization, options, resolved), options.printFailures);
}

// Get, giving also the /ipfs/ path a name was resolved to.
Error GetNamed(std::string_view contentPath, std::string_view name, const Options& options, std::string& resolved) {
  ContentPath path;
  if (Error err = ParseContentPath(contentPath, path)) return err;
  if (!IsPathComponent(name)) return Error::Fail(ErrorKind::kInvalidArgument, "not a local name: " + std::string(name));
  std::string authorization;
  if (Error err = NodeAuthorization(options.nodeAuthorization, authorization)) return err;
  // The gateway's route makes the folder itself, once it has checked what
  // it can of the path.
  if (!options.gateway) {
    if (Error err = MakeFolder(kGettedPads)) return Conclude({err}, options.printFailures);
  }
  return RetrieveInto(path, kGettedPads, name, authorization, options, resolved);
}

}  // namespace

Error Get(std::string_view contentPath, std::string_view name, const Options& options) {
  std::string resolved;
  return GetNamed(contentPath, name, options, resolved);
}

GetResult Get(std::string_view contentPath) { return Get(contentPath, Options{}); }

GetResult Get(std::string_view contentPath, const Options& options) {
  ContentPath path;
  if (Error err = ParseContentPath(contentPath, path)) return {"", err, ""};
  std::string name = path.LocalName() + ".md";
  GetResult result;
  if (Error err = GetNamed(contentPath, name, options, result.resolved)) return {"", err, ""};
  result.path = std::string(kGettedPads) + "/" + name;
  return result;
}

GetResult GetToPath(std::string_view contentPath, std::string_view target, const Options& options) {
  ContentPath path;
  if (Error err = ParseContentPath(contentPath, path)) return {"", err, ""};
  std::string_view trimmed = target;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!IsPathComponent(name)) {
    return {"", Error::Fail(ErrorKind::kInvalidArgument, "not a path to store at: " + std::string(target)), ""};
  }
  std::string authorization;
  if (Error err = NodeAuthorization(options.nodeAuthorization, authorization)) return {"", err, ""};
  // The folder is the caller's: it is never made, so a mistyped one is
  // found before anything is sent.
  const std::string folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(trimmed.substr(0, slash));
  struct stat st;
  const int cause = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (cause != 0) return {"", Conclude({fs::SysError("stat", folder, cause)}, options.printFailures), ""};
  GetResult result;
  if (Error err = RetrieveInto(path, folder, name, authorization, options, result.resolved)) return {"", err, ""};
  result.path = std::string(target);
  return result;
}

}  // namespace quillcast
