#include "retrieve/walk_frames.h"

#include <string_view>
#include <utility>

#include "ipfs/varint.h"

namespace quillcast {

std::size_t WalkFrame::Bytes() const {
  return sizeof(WalkFrame) + links.capacity() + (shard ? sizeof(Shard) + shard->bitfield.capacity() : 0) +
         (directory ? sizeof(MemberDirectory) + directory->name.capacity() : 0);
}

void WalkFrame::Add(const PbLink& link, bool named, std::optional<std::uint64_t> size) {
  varint::Append(links, link.hash.bytes.size());
  links += link.hash.bytes;
  if (named) {
    const std::string& name = link.name.value_or("");
    varint::Append(links, name.size());
    links += name;
  } else {
    varint::Append(links, size ? *size + 1 : 0);
  }
}

// The bytes were packed here, so they unpack.
WalkLink WalkFrame::Take() {
  std::string_view in(links);
  in.remove_prefix(next);
  WalkLink link;
  std::uint64_t n = 0;
  varint::Take(in, n);
  std::string_view cid = in.substr(0, n);
  TakeCid(cid, link.cid);
  in.remove_prefix(n);
  varint::Take(in, n);
  if (kind == FrameKind::kFile) {
    if (n > 0) link.size = n - 1;
  } else {
    link.name = std::string(in.substr(0, n));
    in.remove_prefix(n);
  }
  next = static_cast<std::uint32_t>(links.size() - in.size());
  // A directory's last entry may be a tree of its own: its links are let
  // go now, not when it is popped, so a deep chain holds its names once.
  if (done() && kind != FrameKind::kFile) {
    std::string().swap(links);
    next = 0;
  }
  return link;
}

Error WalkStack::Push(WalkFrame frame) {
  if (frames_.size() >= kMaxDagDepth) {
    return faults_.Broken("the DAG is more than " + std::to_string(kMaxDagDepth) + " levels deep");
  }
  frame.links.shrink_to_fit();
  frame.counted = frame.Bytes();
  bytes_ += frame.counted;
  if (bytes_ > kMaxPendingBytes) {
    return faults_.Broken("the DAG's links still to walk take more than " + std::to_string(kMaxPendingBytes >> 20) +
                          " MiB");
  }
  frames_.push_back(std::move(frame));
  return {};
}

Error WalkStack::PushDirectory(WalkFrame frame, std::shared_ptr<const MemberDirectory> directory) {
  frame.directory = directory;
  if (Error err = Push(std::move(frame))) return err;
  directory_ = std::move(directory);
  return {};
}

void WalkStack::Pop() {
  const WalkFrame& top = frames_.back();
  if (top.directory) directory_ = top.directory->parent;
  bytes_ -= top.counted;
  frames_.pop_back();
}

}  // namespace quillcast
