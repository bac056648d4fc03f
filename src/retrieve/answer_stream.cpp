#include "retrieve/answer_stream.h"

#include <algorithm>
#include <span>
#include <utility>

namespace quillcast {

namespace {

// How much of the stream's end is kept for a gateway's failure text: Kubo's
// is some 70 bytes.
constexpr std::size_t kTailKept = 1024;
constexpr std::string_view kGatewayError = "[Gateway Error: ";

// Whether `text` may be a gateway's failure text, or the start of one:
// printable ASCII and line breaks.
bool MayBeGatewayText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t'; });
}

}  // namespace

AnswerStream::AnswerStream(ReadFn source, const AnswerFaults& faults)
    : faults_(faults),
      source_(std::move(source)),
      car_([this](std::span<char> buf) {
        ReadResult got = source_(buf);
        if (got.error) {
          sourceFailed_ = true;
          return got;
        }
        if (got.size == 0) sourceEnded_ = true;
        Received(std::string_view(buf.data(), got.size));
        return got;
      }) {}

void AnswerStream::Received(std::string_view fresh) {
  received_ += fresh.size();
  if (fresh.size() >= kTailKept) {
    tail_.assign(fresh.substr(fresh.size() - kTailKept));
  } else {
    tail_.append(fresh);
    if (tail_.size() > 2 * kTailKept) tail_.erase(0, tail_.size() - kTailKept);
  }
}

// A failure the CAR reader met: the source's own as it is; a gateway's text
// where the stream ends in one, within kTailKept bytes of the last section
// taken; else the reader's. The reader fails on the text's first bytes,
// which may arrive before the rest of it, so while what came after that
// section may be such a text the stream is read on to its end (a gateway
// sends its text and closes); damage of any other kind is told at once. What
// is reported depends on the bytes alone, not on how they arrived.
Error AnswerStream::StreamFailure(Error error) {
  if (sourceFailed_) return error;
  const std::uint64_t from = car_.offset();
  const auto rest = [&] { return std::string_view(tail_).substr(tail_.size() - (received_ - from)); };
  char buf[256];
  while (!sourceEnded_ && received_ - from <= kTailKept && MayBeGatewayText(rest())) {
    const std::size_t room = static_cast<std::size_t>(kTailKept + 1 - (received_ - from));
    ReadResult got = source_(std::span<char>(buf, std::min(sizeof buf, room)));
    if (got.error) return got.error;
    if (got.size == 0) sourceEnded_ = true;
    Received(std::string_view(buf, got.size));
  }
  if (sourceEnded_ && received_ - from <= kTailKept && MayBeGatewayText(rest())) {
    const std::size_t at = rest().find(kGatewayError);
    if (at != std::string_view::npos) {
      std::string_view text = rest().substr(at + 1);
      text = text.substr(0, text.find(']'));
      return faults_.Broken("the gateway broke off: " + std::string(text));
    }
  }
  return faults_.Broken(error.message);
}

Error AnswerStream::ReadHeader(std::vector<Cid>& roots) {
  if (Error err = car_.ReadHeader(roots)) return StreamFailure(err);
  return {};
}

Error AnswerStream::Section(bool& end) {
  if (!peeked_) {
    if (Error err = car_.NextBlock(peekedCid_, peekedBlock_, peekedEnd_)) return StreamFailure(err);
    peeked_ = true;
  }
  end = peekedEnd_;
  return {};
}

std::string_view AnswerStream::Take() {
  peeked_ = false;
  return peekedBlock_;
}

Error AnswerStream::ExpectEnd() {
  bool end = false;
  if (Error err = Section(end)) return err;
  if (!end) return faults_.Broken("block " + CidText(peekedCid_) + " came after the last block of the DAG");
  return {};
}

}  // namespace quillcast
