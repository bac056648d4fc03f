#include "oneshot.h"

#include <sys/stat.h>

#include "console.h"
#include "results.h"

namespace {

using console::Source;

// The local copy's size as it is now, just after the add that wrote it.
nlohmann::ordered_json LocalCopySize(const Invocation& invocation) {
  struct stat st;
  if (::stat(quillcast::LocalCopyPath(invocation.operand, invocation.format).c_str(), &st) != 0) return nullptr;
  return static_cast<std::uint64_t>(st.st_size);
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
    object = results::Published(added.hash, invocation.format, invocation.operand, 0);
    object["size"] = LocalCopySize(invocation);
  } else if (int status = results::WriteResult(added.hash + "\n", Source::kPeer)) {
    return status;
  }
  if (!invocation.name) return invocation.json ? results::WriteResult(results::JsonLine(object), Source::kOwn) : 0;

  quillcast::NameResult named;
  {
    console::TransferScope transfer;
    named = quillcast::PublishName(added.hash, *invocation.name, options);
  }
  int status = 0;
  if (invocation.json) {
    if (!named.error) object["name"] = named.name;
    status = results::WriteResult(results::JsonLine(object), Source::kOwn);
  } else if (!named.error) {
    status = results::WriteResult(named.name + "\n", Source::kPeer);
  }
  if (named.error) return results::Failed(named.error);
  return status;
}

int GetCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  quillcast::GetResult got;
  {
    console::TransferScope transfer;
    got = quillcast::Get(invocation.operand, options);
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
