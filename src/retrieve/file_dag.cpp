/*
 * Turns a file kept as one block, or as a tree of linked nodes, into a run of bytes, checking the
 * sizes its nodes state on the way. BeginRaw or Begin fills in the member and sets the first
 * chunk; Read or Skip uses chunks up, and Advance finds the next one depth first, through frames
 * on the stack shared with the directory walk. chunk_ views bytes found but not yet handed out,
 * and delivered_ counts those before it, so a used chunk must be added to delivered_ before
 * Advance is called. A file is complete only when Finish has succeeded.
 */
#include "retrieve/file_dag.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"

namespace quillcast {

namespace {

// Far beyond any file, and low enough that sizes never overflow.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 62;

// a + b, or nothing when it exceeds kMaxFileSize.
std::optional<std::uint64_t> Sum(std::uint64_t a, std::uint64_t b) {
  // a is tested first, so the subtraction cannot wrap.
  if (a > kMaxFileSize || b > kMaxFileSize - a) return std::nullopt;
  return a + b;
}

// The bytes a file node stands for: its own data and its blocksizes, one for
// each link; or, where it gives none, its filesize. Nothing when neither says.
Error FileParts(const PbNode& node, const UnixfsData& data, std::optional<std::uint64_t>& parts) {
  if (!data.blocksizes.empty() && data.blocksizes.size() != node.links.size()) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "a file with " + std::to_string(node.links.size()) + " links but " +
                                                     std::to_string(data.blocksizes.size()) + " blocksizes");
  }
  parts = data.data ? data.data->size() : 0;
  // Once a sum fails, parts stays empty to the end of the loop. With 10 bytes of own data and
  // blocksizes 100 and 50, parts is 160, and a filesize, if given, must be 160 too.
  for (std::uint64_t size : data.blocksizes) parts = parts ? Sum(*parts, size) : std::nullopt;
  if (!parts) return Error::Fail(ErrorKind::kBrokenAnswer, "a file whose blocksizes add up to more than 4 EiB");
  // Own data alone would leave out what the links hold, so only the filesize can tell; it may be
  // absent, and the caller decides what that means.
  if (data.blocksizes.empty() && !node.links.empty()) {
    parts = data.filesize;
  } else if (data.filesize && *data.filesize != *parts) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "a file of " + std::to_string(*data.filesize) +
                                                     " bytes whose parts add up to " + std::to_string(*parts));
  }
  return {};
}

}  // namespace

Error FileDag::BeginRaw(std::string_view block, Member& member) { return Start(block, block, nullptr, nullptr, block.size(), member); }

Error FileDag::Begin(const Cid& cid, std::string_view block, PbNode& node, UnixfsData& data, Member& member) {
  // The node's own data, then its children's, each child's size given.
  std::optional<std::uint64_t> parts;
  if (Error err = FileParts(node, data, parts)) return faults_.BrokenBlock(cid, err.message);
  // The top node has no parent link to give its size, and member.size must be set before any
  // content is read.
  if (!parts) return faults_.BrokenBlock(cid, "a file whose size is given nowhere");
  return Start(data.data.value_or(std::string_view()), block, &node, &data, *parts, member);
}

Error FileDag::Start(std::string_view data, std::string_view block, const PbNode* node, const UnixfsData* parts,
                     std::uint64_t total, Member& member) {
  member.type = '0';
  member.size = total;
  member.mode = 0644;
  inFile_ = true;
  fileOver_ = false;
  // Taken before the file's own frames are pushed: those already on the stack are not this file's
  // to pop.
  fileBase_ = stack_.size();
  size_ = total;
  delivered_ = 0;
  chunk_ = data;
  if (node != nullptr && !node->links.empty()) {
    if (Error err = PushParts(block, *node, *parts, total)) return err;
  }
  // Keeps delivered_ at or below size_, which the unsigned subtraction in Advance relies on.
  if (chunk_.size() > size_) return faults_.Broken("file " + DoubleQuoted(WholeName(member)) + " holds more data than its size");
  // An empty file has no last byte for Read to hold back, so its DAG is checked here.
  if (size_ == 0) return Finish();
  return {};
}

Error FileDag::PushParts(std::string_view block, const PbNode& node, const UnixfsData& data,
                         std::optional<std::uint64_t> total) {
  WalkFrame frame;
  frame.kind = FrameKind::kFile;
  // The node's own data is not yet in delivered_, so the count from here covers it as well as the
  // children, just as total does.
  frame.start = delivered_;
  frame.total = total;
  frame.Walk(blocks_.Keep(block), block, node, data);
  return stack_.Push(std::move(frame));
}

Error FileDag::Advance() {
  chunk_ = {};
  while (!fileOver_) {
    if (stack_.size() == fileBase_) {
      fileOver_ = true;
      break;
    }
    WalkFrame& top = stack_.top();
    if (top.done()) {
      // A node pushed at delivered_ 100 with a total of 50 must end at 150. Without a total there
      // is nothing to compare.
      if (top.total && delivered_ - top.start != *top.total) {
        return faults_.Broken("a file node of " + std::to_string(*top.total) + " bytes whose parts add up to " +
                              std::to_string(delivered_ - top.start));
      }
      stack_.Pop();
      continue;
    }
    WalkLink link = top.Take();
    std::string_view block;
    if (Error err = blocks_.Take(link.cid, block, /*mayDefer=*/true)) return err;
    if (link.cid.codec == kCodecRaw) {
      if (link.size && *link.size != block.size()) {
        return faults_.BrokenBlock(link.cid, "a part of " + std::to_string(block.size()) +
                                                 " bytes where its parent gives " + std::to_string(*link.size));
      }
      chunk_ = block;
    } else if (link.cid.codec == kCodecDagPb) {
      PbNode node;
      UnixfsData data;
      if (Error err = DecodeNode(block, node, data)) return faults_.BrokenBlock(link.cid, err.message);
      if (!node.links.empty()) {
        if (Error err = blocks_.Trust()) return err;
      }
      if (data.type != UnixfsType::kFile && data.type != UnixfsType::kRaw) {
        return faults_.BrokenBlock(link.cid, "a " + TypeName(data.type) + " node inside a file");
      }
      std::optional<std::uint64_t> total;
      if (Error err = FileParts(node, data, total)) return faults_.BrokenBlock(link.cid, err.message);
      // Neither the blocksizes nor the filesize told, so the parent's figure is used; if that is
      // missing too, only the file's whole size limits this node.
      if (!total) {
        total = link.size;
      } else if (link.size && *link.size != *total) {
        return faults_.BrokenBlock(link.cid, "a file part of " + std::to_string(*total) +
                                                 " bytes where its parent gives " + std::to_string(*link.size));
      }
      // The leaf's data is read where it lies, in the block.
      chunk_ = data.data.value_or(std::string_view());
      if (!node.links.empty()) {
        if (Error err = PushParts(block, node, data, total)) return err;
      }
    } else {
      return faults_.BrokenBlock(link.cid, "not UnixFS content (codec " + CodecName(link.cid.codec) + ")");
    }
    if (chunk_.size() > size_ - delivered_) return faults_.Broken("a file holds more data than its size");
    // A node without data of its own, or an empty leaf, gives nothing to hand out, so the walk
    // goes on.
    if (!chunk_.empty()) break;
  }
  return {};
}

Error FileDag::Finish() {
  while (!fileOver_) {
    if (Error err = Advance()) return err;
    // By now all size_ bytes should be counted, so what remains of the DAG may hold only empty
    // parts.
    if (!chunk_.empty()) return faults_.Broken("a file holds more data than its size");
  }
  if (delivered_ != size_) {
    return faults_.Broken("a file ends after " + std::to_string(delivered_) + " of its " + std::to_string(size_) + " bytes");
  }
  // Asked last, when the walk has no more blocks to take; on failure inFile_ stays true.
  if (Error err = blocks_.Settled()) return err;
  inFile_ = false;
  return {};
}

Error FileDag::Skip() {
  while (!fileOver_) {
    // Counts the pending chunk as if it had been read, so the size checks hold for a skipped file
    // too.
    delivered_ += chunk_.size();
    if (Error err = Advance()) return err;
  }
  return Finish();
}

Error FileDag::Read(std::span<char> buf, std::size_t& n) {
  n = 0;
  while (chunk_.empty()) {
    if (Error err = Advance()) return err;
    // Also reached when Read is called again after the last byte, so callers must stop at
    // member.size.
    if (fileOver_) {
      return faults_.Broken("a file ends after " + std::to_string(delivered_) + " of its " + std::to_string(size_) +
                            " bytes");
    }
  }
  std::size_t count = std::min(buf.size(), chunk_.size());
  if (delivered_ + count == size_) {
    // The last byte waits until the rest of the file's DAG has been checked.
    if (count > 1) {
      // For a 10-byte file in one chunk and a large buffer, this call gives 9 bytes and the next
      // one gives the tenth, after Finish.
      --count;
    } else {
      buf[0] = chunk_[0];
      // The byte is counted and the chunk emptied first, since Finish compares node totals with
      // delivered_. If Finish fails, n is still 0.
      chunk_ = {};
      delivered_ = size_;
      if (Error err = Finish()) return err;
      n = 1;
      return {};
    }
  }
  std::memcpy(buf.data(), chunk_.data(), count);
  chunk_.remove_prefix(count);
  delivered_ += count;
  n = count;
  return {};
}

}  // namespace quillcast
