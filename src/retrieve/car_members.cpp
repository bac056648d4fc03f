#include "retrieve/car_members.h"

#include <utility>

#include "ipfs/dag_pb.h"
#include "ipfs/unixfs.h"

namespace quillcast {

CarMembers::CarMembers(ReadFn car, CarWalk walk)
    : walk_(std::move(walk)),
      faults_{walk_.messagePrefix},
      stream_(std::move(car), faults_),
      blocks_(stream_, faults_, walk_.repeats, walk_.keepDirectory),
      stack_(faults_),
      file_(stack_, blocks_, faults_),
      directories_(stack_, blocks_, faults_) {}

CarMembers::~CarMembers() = default;

Error CarMembers::Fail(Error error) {
  // A leaf whose check was still going came before whatever failed here.
  if (Error earlier = blocks_.Settled()) error = std::move(earlier);
  failure_ = std::move(error);
  file_.Drop();
  return failure_;
}

Error CarMembers::Next(Member& member, bool& end) {
  end = false;
  if (failure_) return failure_;
  if (ended_) {
    end = true;
    return {};
  }
  if (file_.open()) {
    if (Error err = file_.Skip()) return Fail(err);
  }
  Error err = started_ ? NextEntry(member, end) : Begin(member);
  started_ = true;
  if (err) return Fail(err);
  if (end) ended_ = true;
  return {};
}

Error CarMembers::Begin(Member& member) {
  std::vector<Cid> roots;
  if (Error err = stream_.ReadHeader(roots)) return err;
  if (roots.size() != 1) return faults_.Broken("the CAR names " + std::to_string(roots.size()) + " roots, not one");
  const bool rootNamed = roots[0] == walk_.root;
  if (!rootNamed && walk_.segments.empty()) {
    return faults_.Broken("the CAR's root is " + CidText(roots[0]) + ", not " + CidText(walk_.root));
  }
  Cid terminal = walk_.root;
  if (Error err = directories_.Resolve(walk_.segments, terminal)) return err;
  // Gateways name either the CID asked for or the path's end.
  if (!rootNamed && !(roots[0] == terminal)) {
    return faults_.Broken("the CAR's root is " + CidText(roots[0]) + ", neither " + CidText(walk_.root) + " nor " +
                          CidText(terminal));
  }
  return Describe(terminal, nullptr, walk_.name, member);
}

Error CarMembers::NextEntry(Member& member, bool& end) {
  Cid cid;
  std::shared_ptr<const MemberDirectory> directory;
  std::string name;
  bool walked = false;
  if (Error err = directories_.NextEntry(cid, directory, name, walked)) return err;
  if (walked) {
    if (Error err = stream_.ExpectEnd()) return err;
    end = true;
    return {};
  }
  return Describe(cid, std::move(directory), std::move(name), member);
}

Error CarMembers::Describe(const Cid& cid, std::shared_ptr<const MemberDirectory> directory, std::string name,
                           Member& member) {
  // A member's own block is hashed here, never handed over: a directory's
  // or a file node's must be checked before its links are used, and a file
  // of one leaf waits for its leaf's check at its last byte, at once, so
  // the hand-over would cost a wake-up on each side and save nothing
  // (measured on trees of 52 KiB files: 2.12 s a GiB handed over, 1.54 s
  // hashed here).
  std::string_view block;
  if (Error err = blocks_.Take(cid, block)) return err;
  member = Member();
  member.offset = stream_.offset();
  member.directory = std::move(directory);
  member.name = std::move(name);
  if (cid.codec == kCodecRaw) return file_.BeginRaw(block, member);
  if (cid.codec != kCodecDagPb) return faults_.BrokenBlock(cid, "not UnixFS content (codec " + CodecName(cid.codec) + ")");

  PbNode node;
  UnixfsData data;
  if (Error err = DecodeNode(block, node, data)) return faults_.BrokenBlock(cid, err.message);
  switch (data.type) {
    case UnixfsType::kFile:
    case UnixfsType::kRaw:
      return file_.Begin(cid, block, node, data, member);
    case UnixfsType::kDirectory:
    case UnixfsType::kHamtShard:
      member.type = '5';
      return directories_.Open(cid, block, node, data, MemberDirectory::In(member.directory, member.name));
    case UnixfsType::kSymlink:
      if (!node.links.empty()) return faults_.BrokenBlock(cid, "a symlink with links");
      member.type = '2';
      member.linkname = std::string(data.data.value_or(std::string_view()));
      return {};
    case UnixfsType::kMetadata:
      break;
  }
  return faults_.BrokenBlock(cid, "a UnixFS " + TypeName(data.type) + " node, which is not retrieved");
}

ReadResult CarMembers::ReadData(std::span<char> buf) {
  if (failure_) return {0, failure_};
  if (!file_.open() || buf.empty()) return {};
  std::size_t n = 0;
  if (Error err = file_.Read(buf, n)) return {0, Fail(err)};
  return {n, {}};
}

}  // namespace quillcast
