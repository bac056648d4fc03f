#include "node/json_stream.h"

#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <vector>

#include "base/text.h"

namespace quillcast {

// Feeds the parser from the pulled source and remembers why the input ended.
class JsonValueStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(ReadFn source) : source_(std::move(source)), data_(4096) {}

  const Error& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    ReadResult got = source_(std::span<char>(data_.data(), data_.size()));
    if (got.error || got.size == 0) {
      ended_ = true;
      failure_ = got.error;
      return traits_type::eof();
    }
    setg(data_.data(), data_.data(), data_.data() + got.size);
    return traits_type::to_int_type(*gptr());
  }

 private:
  ReadFn source_;
  std::vector<char> data_;
  bool ended_ = false;
  Error failure_;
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
  explicit RecordSax(std::span<const JsonField> fields) : fields_(fields) {}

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
    if (depth_ == 1 && current_ != nullptr) {
      if (auto* s = std::get_if<std::string*>(&current_->target)) {
        **s = v;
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
    if (depth_ != 1) return true;
    current_ = nullptr;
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
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

bool IsJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

JsonValueStream::JsonValueStream(ReadFn source) : buffer_(std::make_unique<Buffer>(std::move(source))) {}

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
  RecordSax sax(fields);
  bool ok = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (buffer_->failure()) return buffer_->failure();
  if (!ok) return Error::Fail(ErrorKind::kBrokenAnswer, sax.error().empty() ? "malformed JSON value" : sax.error());
  return {};
}

}  // namespace quillcast
