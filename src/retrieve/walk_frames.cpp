/*
 * Walks a node's links out of the block that holds them and keeps count of the memory the waiting
 * frames take. Walk sets a frame's iterators over its own block, Take moves them on link by link,
 * and WalkStack adds a frame's bytes on Push and gives them back on Pop.
 */
#include "retrieve/walk_frames.h"

#include <string_view>
#include <utility>

namespace quillcast {

std::size_t WalkFrame::Bytes() const {
  return sizeof(WalkFrame) + block.capacity() + (shard ? sizeof(Shard) + shard->bitfield.capacity() : 0);
}

void WalkFrame::Walk(std::vector<char> kept, std::string_view bytes, const PbNode& node, const UnixfsData& data) {
  block = std::move(kept);
  const std::string_view mine(block.data(), bytes.size());
  links = node.links;
  sizes = data.blocksizes;
  // Moving a vector keeps its buffer, so equal pointers mean the views in `node` and `data`
  // already lie in `block`. A copy lies elsewhere, and views into `bytes` would outlive what they
  // point at.
  if (mine.data() != bytes.data()) {
    // A copy: the same bytes, so they decode as they did.
    PbNode again;
    UnixfsData againData;
    DecodeNode(mine, again, againData);
    links = again.links;
    sizes = againData.blocksizes;
  }
  next = links.begin();
  nextSize = sizes.begin();
}

WalkLink WalkFrame::Take() {
  const PbLink& at = *next;
  WalkLink link;
  std::string_view hash = at.hash;
  TakeCid(hash, link.cid);  // DecodePbNode found it one
  if (kind == FrameKind::kFile) {
    if (!sizes.empty()) {
      link.size = *nextSize;
      ++nextSize;
    }
  } else {
    // Copied, since the name views the block, which may be freed below.
    link.name = std::string(at.name.value_or(std::string_view()));
  }
  ++next;
  if (done() && kind != FrameKind::kFile) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<char>().swap(block);
    links = PbLinks();
    // Set again so that done() stays true with the new, empty links.
    next = links.end();
  }
  return link;
}

Error WalkStack::Push(WalkFrame frame) {
  if (frames_.size() >= kMaxDagDepth) {
    return faults_.Broken("the DAG is more than " + std::to_string(kMaxDagDepth) + " levels deep");
  }
  // Fixed here because Take may free the block later: Pop must subtract what was added, not what
  // Bytes() would say by then.
  frame.counted = frame.Bytes();
  bytes_ += frame.counted;
  if (bytes_ + (directory_ ? directory_->bytes : 0) > kMaxPendingBytes) {
    return faults_.Broken("the DAG's links still to walk take more than " + std::to_string(kMaxPendingBytes >> 20) +
                          " MiB");
  }
  frames_.push_back(std::move(frame));
  return {};
}

Error WalkStack::PushDirectory(WalkFrame frame, std::shared_ptr<const MemberDirectory> directory) {
  if (directory->depth >= kMaxDagDepth) {
    return faults_.Broken("the DAG is more than " + std::to_string(kMaxDagDepth) + " levels deep");
  }
  frame.directory = directory;
  frame.opens = true;
  // Set before Push, so that its limit counts this directory's names too.
  directory_ = std::move(directory);
  return Push(std::move(frame));
}

void WalkStack::Pop() {
  const WalkFrame& top = frames_.back();
  bytes_ -= top.counted;
  frames_.pop_back();
  // A file's frames name no directory; the directory's own come back once
  // they are gone.
  directory_ = frames_.empty() ? nullptr : frames_.back().directory;
}

}  // namespace quillcast
