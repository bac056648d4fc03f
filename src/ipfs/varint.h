// Unsigned varints (LEB128) as the multiformats write them: seven bits a
// byte, least significant first, in the fewest bytes, at most nine (so every
// value is below 2^63).
#ifndef QUILLCAST_VARINT_H_
#define QUILLCAST_VARINT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quillcast::varint {

// The most bytes a varint takes.
inline constexpr std::size_t kMaxBytes = 9;

// Takes one varint from the front of `in` and advances `in` past it. Gives
// false, leaving `in` and `value` unchanged, when it is cut off, longer than
// nine bytes or not minimal (a last byte of zero after the first).
bool Take(std::string_view& in, std::uint64_t& value);

// The same for protobuf's varints, which take up to ten bytes and the full
// 64 bits; minimal as well.
bool TakeProtobuf(std::string_view& in, std::uint64_t& value);

// Appends `value` (below 2^63) in its minimal form.
void Append(std::string& out, std::uint64_t value);

}  // namespace quillcast::varint

#endif  // QUILLCAST_VARINT_H_
