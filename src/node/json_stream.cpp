#include "node/json_stream.h"

#include <deque>
#include <functional>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <vector>

#include "base/text.h"

namespace quillcast {

// Feeds the parser from the pulled source and remembers why the input ended.
// With a limit on strings, the bytes go through a filter that keeps at most
// the first maxText bytes of each string's text, in whole units (an escape,
// a surrogate pair of escapes, or one UTF-8 character), and drops the rest
// up to the string's closing quote; how much it dropped of each string is
// queued for the parser's callbacks, which come in the same order.
class JsonValueStream::Buffer : public std::streambuf {
 public:
  Buffer(ReadFn source, std::size_t maxText)
      : source_(std::move(source)), maxText_(maxText), raw_(4096), data_(4096 + kLongestUnit) {}

  const Error& failure() const { return failure_; }

  // What was left out of the next string the parser has decoded.
  std::uint64_t TakeLeftOut() {
    if (leftOut_.empty()) return 0;
    std::uint64_t n = leftOut_.front();
    leftOut_.pop_front();
    return n;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!ended_) {
      std::span<char> into = maxText_ == kWhole ? std::span<char>(data_) : std::span<char>(raw_);
      ReadResult got = source_(into);
      std::size_t size = got.size;
      if (got.error || got.size == 0) {
        ended_ = true;
        failure_ = got.error;
        // A string cut off inside a unit reaches the parser as it came, so
        // the parser tells the cut.
        out_ = 0;
        if (maxText_ != kWhole) EndUnit();
        if (out_ == 0) break;
        size = out_;
      } else if (maxText_ != kWhole) {
        out_ = 0;
        for (std::size_t i = 0; i < got.size; ++i) Filter(raw_[i]);
        size = out_;
      }
      if (size == 0) continue;
      setg(data_.data(), data_.data(), data_.data() + size);
      return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
  }

 private:
  // A unit gathered across two reads goes out with the second.
  static constexpr std::size_t kLongestUnit = 12;

  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // The bytes a unit that starts with `c` takes: an escape's length is
  // known from the bytes after its backslash.
  static std::size_t UnitLength(unsigned char c) {
    if (c == '\\') return 2;
    if (c >= 0xF0 && c <= 0xF7) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
  }

  void Emit(char c) { data_[out_++] = c; }

  // The unit gathered so far is over: kept whole, or dropped with all that
  // follows in its string.
  void EndUnit() {
    if (unit_.empty()) return;
    if (!dropping_ && kept_ + unit_.size() <= maxText_) {
      for (char c : unit_) Emit(c);
      kept_ += unit_.size();
    } else {
      dropping_ = true;
      dropped_ += unit_.size();
    }
    unit_.clear();
  }

  // Whether byte `c` belongs to the unit being gathered (and is added).
  bool Continues(char c) {
    const std::size_t at = unit_.size();
    if (unit_[0] == '\\') {
      if (at == 1) {
        need_ = c == 'u' ? 6 : 2;
      } else if ((at >= 2 && at <= 5) || (at >= 8 && at <= 11)) {
        if (!IsHex(c)) return false;
      } else if (at == 6) {
        if (c != '\\') return false;
      } else if (at == 7) {
        if (c != 'u') return false;
      }
      unit_ += c;
      // A high surrogate goes with the low one that must follow it.
      if (unit_.size() == 6 && need_ == 6) {
        const unsigned code = static_cast<unsigned>(std::stoul(unit_.substr(2, 4), nullptr, 16));
        if (code >= 0xD800 && code <= 0xDBFF) need_ = 12;
      }
      return true;
    }
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) return false;
    unit_ += c;
    return true;
  }

  void Filter(char c) {
    if (!inString_) {
      Emit(c);
      if (c == '"') {
        inString_ = true;
        dropping_ = false;
        kept_ = 0;
        dropped_ = 0;
      }
      return;
    }
    if (!unit_.empty()) {
      if (Continues(c)) {
        if (unit_.size() == need_) EndUnit();
        return;
      }
      EndUnit();
    }
    if (c == '"') {
      Emit(c);
      inString_ = false;
      leftOut_.push_back(dropped_);
      return;
    }
    unit_ = c;
    need_ = UnitLength(static_cast<unsigned char>(c));
    if (unit_.size() == need_) EndUnit();
  }

  ReadFn source_;
  const std::size_t maxText_;
  std::vector<char> raw_;   // as the source gave it
  std::vector<char> data_;  // as the parser gets it
  std::size_t out_ = 0;     // bytes of data_ filled
  bool ended_ = false;
  Error failure_;

  bool inString_ = false;
  bool dropping_ = false;
  std::string unit_;  // the unit being gathered
  std::size_t need_ = 0;
  std::uint64_t kept_ = 0, dropped_ = 0;  // of the current string
  std::deque<std::uint64_t> leftOut_;
};

namespace {

// Folds case the way the node's own decoder does: ASCII letters, plus the
// Kelvin sign and the long s, which fold to "k" and "s".
std::string FoldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else {
      out += AsciiLower(key[i]);
    }
  }
  return out;
}

class RecordSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordSax(std::span<const JsonField> fields, std::function<std::uint64_t()> takeLeftOut)
      : fields_(fields), takeLeftOut_(std::move(takeLeftOut)) {}

  const std::string& error() const { return error_; }

  bool null() override { return Scalar("null", nullptr); }
  bool boolean(bool) override { return Scalar("bool", nullptr); }
  bool number_integer(number_integer_t v) override {
    std::int64_t n = v;
    return Scalar("number", &n);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar("number " + std::to_string(v), nullptr);
    }
    std::int64_t n = static_cast<std::int64_t>(v);
    return Scalar("number", &n);
  }
  bool number_float(number_float_t, const string_t& text) override { return Scalar("number " + text, nullptr); }
  bool string(string_t& v) override {
    const std::uint64_t leftOut = takeLeftOut_();
    if (depth_ == 1 && current_ != nullptr) {
      if (auto* s = std::get_if<std::string*>(&current_->target)) {
        **s = std::move(v);
        if (current_->leftOut != nullptr) *current_->leftOut = leftOut;
        current_ = nullptr;
        return true;
      }
    }
    return Scalar("string", nullptr);
  }
  bool binary(binary_t&) override { return Scalar("binary", nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return Nested("object");
  }
  bool end_object() override {
    --depth_;
    current_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("cannot decode array into a record");
    return Nested("array");
  }
  bool end_array() override {
    --depth_;
    current_ = nullptr;
    return true;
  }
  bool key(string_t& k) override {
    // A key cut short matches no field, whatever it was cut to.
    const bool cut = takeLeftOut_() != 0;
    if (depth_ != 1) return true;
    current_ = nullptr;
    if (cut) return true;
    const JsonField* folded = nullptr;
    for (const JsonField& f : fields_) {
      if (f.name == k) {
        current_ = &f;
        return true;
      }
      if (folded == nullptr && FoldKey(f.name) == FoldKey(k)) folded = &f;
    }
    current_ = folded;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); !what.empty() && what[0] == '[' && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return Fail(what);
  }

 private:
  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // A value that is a whole nested structure: only an error when it lands in
  // one of our fields; otherwise it is skipped.
  bool Nested(const char* kind) {
    if (depth_ == 1 && current_ != nullptr && !Mismatch(kind)) return false;
    ++depth_;
    return true;
  }

  bool Mismatch(const std::string& kind) {
    if (!current_->typeChecked) {
      current_ = nullptr;
      return true;
    }
    bool wantsText = std::holds_alternative<std::string*>(current_->target);
    return Fail("cannot decode " + kind + " into field " + std::string(current_->name) + " of type " +
                (wantsText ? "string" : "integer"));
  }

  // `integer` is the value when it is an integer that fits, else null.
  bool Scalar(const std::string& kind, const std::int64_t* integer) {
    if (depth_ == 0) {
      if (kind == "null") return true;
      return Fail("cannot decode " + kind + " into a record");
    }
    if (depth_ != 1 || current_ == nullptr) return true;
    const JsonField* field = current_;
    current_ = nullptr;
    if (kind == "null") return true;
    if (auto* n = std::get_if<std::int64_t*>(&field->target); n != nullptr && integer != nullptr) {
      **n = *integer;
      return true;
    }
    current_ = field;
    return Mismatch(kind);
  }

  std::span<const JsonField> fields_;
  std::function<std::uint64_t()> takeLeftOut_;
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

bool IsJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

JsonValueStream::JsonValueStream(ReadFn source, std::size_t maxText)
    : buffer_(std::make_unique<Buffer>(std::move(source), maxText)) {}

JsonValueStream::~JsonValueStream() = default;

Error JsonValueStream::Next(std::span<const JsonField> fields, bool& end) {
  end = false;
  int c = buffer_->sgetc();
  while (c != std::char_traits<char>::eof() && IsJsonSpace(c)) c = buffer_->snextc();
  if (c == std::char_traits<char>::eof()) {
    if (buffer_->failure()) return buffer_->failure();
    end = true;
    return {};
  }
  std::istream in(buffer_.get());
  RecordSax sax(fields, [this] { return buffer_->TakeLeftOut(); });
  bool ok = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (buffer_->failure()) return buffer_->failure();
  if (!ok) return Error::Fail(ErrorKind::kBrokenAnswer, sax.error().empty() ? "malformed JSON value" : sax.error());
  return {};
}

}  // namespace quillcast
