/*
 * Carries out one command against the library and turns its outcome into printed text and an exit
 * status. A command silences the library's own failure messages, makes its call inside a
 * TransferScope that ends before anything is printed, then passes a failure to results::Failed or
 * a result to results::WriteResult. AddCommand chains up to three steps, the hash from the first
 * feeding the name and pin steps. Plain lines holding words of the node or the pinning service go
 * out as Source::kPeer; JSON, already escaped by results::JsonLine, goes out as Source::kOwn.
 */
#include "oneshot.h"

#include <sys/stat.h>

#include "console.h"
#include "results.h"

namespace {

using console::Source;

// The local copy's size as it is now, just after the add that wrote it.
nlohmann::ordered_json LocalCopySize(const Invocation& invocation) {
  struct stat st;
  // A copy that cannot be examined gives JSON null, so "size" stays in the object and cannot be
  // mistaken for the 0 of an empty file.
  if (::stat(quillcast::LocalCopyPath(invocation.operand, invocation.format).c_str(), &st) != 0) return nullptr;
  return static_cast<std::uint64_t>(st.st_size);
}

// The pad's name, as the local copy is named after it.
std::string PadName(const Invocation& invocation) {
  std::string file = quillcast::LocalCopyPath(invocation.operand, invocation.format);
  // Drops the directory, then the dot and the format: "dir/notes.html" with format "html" becomes
  // "notes.html", then loses its last 4 + 1 characters to leave "notes". Without a slash, npos + 1
  // wraps to 0 and the whole name is kept.
  file = file.substr(file.find('/') + 1);
  return file.substr(0, file.size() - invocation.format.size() - 1);
}

// The meta keys "pad" and "format" set here are the ones PinsCommand picks out again, so renaming
// either means changing both places.
quillcast::PinResult PinPublished(const std::string& hash, const Invocation& invocation,
                                  const quillcast::Options& options) {
  quillcast::PinOptions pin;
  pin.name = PadName(invocation);
  pin.meta = {{"pad", invocation.operand}, {"format", invocation.format}};
  pin.background = invocation.pinBackground;
  console::TransferScope transfer;
  return quillcast::Pin(hash, pin, options);
}

}  // namespace

int AddCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::AddResult added;
  {
    console::TransferScope transfer;
    added = quillcast::Add(invocation.operand, invocation.format, options);
  }
  if (added.error) return results::Failed(added.error);
  nlohmann::ordered_json object;
  if (invocation.json) {
    // The 0 only holds the place of "size": assigning to an existing key of an ordered object
    // keeps its position.
    object = results::Published(added.hash, invocation.format, invocation.operand, 0);
    object["size"] = LocalCopySize(invocation);
  } else if (int status = results::WriteResult(added.hash + "\n", Source::kPeer)) {
    return status;
  }

  // Holds the first failure after the publish. It is reported only at the end, so with --json the
  // object still goes out with the steps that succeeded; a failed name step also skips the pin.
  quillcast::Error failed;
  if (invocation.name) {
    quillcast::NameResult named;
    {
      console::TransferScope transfer;
      named = quillcast::PublishName(added.hash, *invocation.name, options);
    }
    failed = named.error;
    if (invocation.json && !named.error) object["name"] = named.name;
    if (!invocation.json && !named.error) {
      if (int status = results::WriteResult(named.name + "\n", Source::kPeer)) return status;
    }
  }
  if (!failed && invocation.pin) {
    quillcast::PinResult pinned = PinPublished(added.hash, invocation, options);
    failed = pinned.error;
    if (invocation.json && !pinned.error) object["pin"] = results::PinObject(pinned);
    if (!invocation.json && !pinned.error) {
      if (int status = results::WriteResult(results::PinLine(pinned), Source::kPeer)) return status;
    }
  }
  int status = invocation.json ? results::WriteResult(results::JsonLine(object), Source::kOwn) : 0;
  // A failed step decides the exit status even when writing the object failed as well.
  if (failed) return results::Failed(failed);
  return status;
}

int GetCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::GetResult got;
  {
    console::TransferScope transfer;
    got = invocation.output ? quillcast::GetToPath(invocation.operand, *invocation.output, options)
                            : quillcast::Get(invocation.operand, options);
  }
  if (got.error) return results::Failed(got.error);
  if (invocation.json) {
    nlohmann::ordered_json object;
    object["hash"] = invocation.operand;
    object["path"] = got.path;
    if (!got.resolved.empty()) object["resolved"] = got.resolved;
    return results::WriteResult(results::JsonLine(object), Source::kOwn);
  }
  // Named after what the user typed: the user's own words.
  return results::WriteResult(got.path + "\n", Source::kOwn);
}

int PinCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::PinOptions pin;
  pin.background = invocation.pinBackground;
  quillcast::PinResult pinned;
  {
    console::TransferScope transfer;
    pinned = quillcast::Pin(invocation.operand, pin, options);
  }
  if (pinned.error) return results::Failed(pinned.error);
  if (invocation.json) {
    nlohmann::ordered_json object;
    object["hash"] = invocation.operand;
    object["pin"] = results::PinObject(pinned);
    return results::WriteResult(results::JsonLine(object), Source::kOwn);
  }
  return results::WriteResult(results::PinLine(pinned), Source::kPeer);
}

namespace {

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

int PinsCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::PinsResult listed;
  {
    console::TransferScope transfer;
    listed = quillcast::Pins(options);
  }
  if (listed.error) return results::Failed(listed.error);
  std::string lines;
  for (const quillcast::PinStatus& pin : listed.pins) {
    if (!invocation.json) {
      lines += std::string(quillcast::PinStateName(pin.status)) + " " + OrDash(pin.cid) + " " + OrDash(pin.name) + " " +
               OrDash(pin.created) + "\n";
      continue;
    }
    nlohmann::ordered_json object;
    object["requestid"] = pin.requestId;
    object["status"] = quillcast::PinStateName(pin.status);
    object["cid"] = pin.cid;
    object["name"] = pin.name;
    object["created"] = pin.created;
    for (const auto& [key, value] : pin.meta) {
      // Only these two keys are copied, so other meta on a request cannot overwrite "cid" or
      // "status" in the object.
      if (key == "pad" || key == "format") object[key] = value;
    }
    lines += results::JsonLine(object);
  }
  return results::WriteResult(lines, invocation.json ? Source::kOwn : Source::kPeer);
}

int UnpinCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::UnpinResult unpinned;
  {
    console::TransferScope transfer;
    unpinned = quillcast::Unpin(invocation.operand, options);
  }
  if (unpinned.error) return results::Failed(unpinned.error);
  if (invocation.json) {
    nlohmann::ordered_json object;
    object["hash"] = invocation.operand;
    object["unpinned"] = unpinned.removed;
    object["service"] = unpinned.host;
    return results::WriteResult(results::JsonLine(object), Source::kOwn);
  }
  return results::WriteResult("unpinned " + invocation.operand + " at " + unpinned.host + "\n", Source::kPeer);
}
