// Decoding a stream of JSON values, one at a time, into plain records.
#ifndef QUILLCAST_JSON_STREAM_H_
#define QUILLCAST_JSON_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/stream.h"

namespace quillcast {

// One field of a record: its key and where its value goes. A key in the
// input matches a field whose name equals it exactly, else without regard to
// case; keys that match no field are ignored, and a later key overwrites an
// earlier one. A null value leaves the field as it was.
struct JsonField {
  std::string_view name;
  std::variant<std::string*, std::int64_t*> target;
  // Whether a value of another type fails the decoding; when not, such a
  // value leaves the field as it was, as if its key had matched no field.
  bool typeChecked = true;
  // Where a text field's value was cut (see JsonValueStream's maxText), how
  // many bytes of its text were left out; 0 when it came whole.
  std::uint64_t* leftOut = nullptr;
};

class JsonValueStream {
 public:
  // Without a limit, any string is decoded whole.
  static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

  // Of each string (keys too), at most the first `maxText` bytes of its text
  // as the stream writes it (escapes still written out) are decoded, cut
  // before a character or an escape; the rest is read and thrown away,
  // counted in the field's leftOut; a key cut so matches no field. So no
  // string of the stream is ever held whole beyond that.
  explicit JsonValueStream(ReadFn source, std::size_t maxText = kWhole);
  ~JsonValueStream();
  JsonValueStream(const JsonValueStream&) = delete;
  JsonValueStream& operator=(const JsonValueStream&) = delete;

  // Decodes the next value of the stream into `fields`. Sets `end` and
  // returns no error when only white space is left. A value that is not an
  // object (or null), a type-checked field of the wrong type, malformed text, a value cut
  // off, or a failure of the source is an error. Fields set before an error
  // keep what they got.
  Error Next(std::span<const JsonField> fields, bool& end);

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace quillcast

#endif  // QUILLCAST_JSON_STREAM_H_
