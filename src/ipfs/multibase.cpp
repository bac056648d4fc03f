/*
 * Turns text into bytes and back for base32, base36 and base58btc. DecodeMultibase picks a decoder
 * and an alphabet by the first character, and the rest of the text goes through one of two
 * methods. Base32 moves bits through a small accumulator, since five bits make a character, while
 * base36 and base58 treat the whole text as one large number and carry across it. Both decoders
 * look characters up in a table built from the alphabet, and nothing is shared between calls.
 */
#include "ipfs/multibase.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillcast {
namespace {

// A character's position in its alphabet is its digit value, so the order must not change.
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

Error Refuse(std::string why) { return Error::Fail(ErrorKind::kInvalidArgument, std::move(why)); }

// Each character's digit in `alphabet`, -1 for characters outside it.
std::array<int, 256> DigitTable(std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  // The cast keeps bytes from 0x80 up at indexes 128 to 255; where char is signed they would index
  // below the table.
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

Error BadCharacter(std::string_view base, char c) {
  const auto u = static_cast<unsigned char>(c);
  // Only printable ASCII is quoted as it is. A space, a control byte or a byte from 0x7f up is
  // written in hex, as in "byte 0x20 is not base58btc", which keeps raw bytes out of messages.
  if (u >= 0x21 && u < 0x7f) return Refuse(std::string("character '") + c + "' is not " + std::string(base));
  static constexpr char kHex[] = "0123456789abcdef";
  return Refuse(std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15] + " is not " + std::string(base));
}

Error DecodeBase32(std::string_view text, std::string_view alphabet, std::string_view base, std::string& bytes) {
  const auto table = DigitTable(alphabet);
  // Lengths 1, 3 and 6 (mod 8) leave whole characters that no byte fills.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return Refuse(std::string(base) + " of a length no bytes encode to");
  }
  bytes.clear();
  bytes.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = table[static_cast<unsigned char>(c)];
    if (d < 0) return BadCharacter(base, c);
    // Bits already written out are never masked off; they move up and fall out of the 32-bit word.
    // At most 7 bits wait before a character and 12 after it, so the ones still needed are kept.
    acc = (acc << 5) | static_cast<std::uint32_t>(d);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero, or two texts would give the same bytes: "my" is 01100 11000,
  // the byte 0x66 and a rest of 00, while "mz" gives the same byte with a rest of 01 and is
  // refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Refuse(std::string(base) + " with non-zero bits after the last byte");
  return {};
}

std::string EncodeBase32(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // The last bits are padded with zeros on the right, as DecodeBase32 demands: 0x66 gives 'm' for
  // 01100, and the remaining 110 becomes 11000, 'y'.
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// Base-N with leading zero bytes written as the alphabet's first character,
// as base58btc and base36 are. Every text decodes to bytes that encode back
// to it, so only the alphabet needs checking.
Error DecodeLeadingZeroBase(std::string_view text, std::string_view alphabet, std::string_view base,
                            std::string& bytes) {
  const auto table = DigitTable(alphabet);
  const unsigned radix = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  // The number, big-endian base 256, grown one digit at a time.
  std::vector<unsigned char> number;
  number.reserve(text.size());
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int d = table[static_cast<unsigned char>(text[i])];
    if (d < 0) return BadCharacter(base, text[i]);
    // Multiplies the number by the radix and adds the digit, from the last byte to the first. In
    // base58 "5R" has digits 4 and 24: 4 * 58 + 24 = 256 leaves byte 0 and carry 1, giving the
    // bytes 01 00.
    unsigned carry = static_cast<unsigned>(d);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += *it * radix;
      *it = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      number.insert(number.begin(), static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  // The number itself never starts with a zero byte, because its first digit is not zero, so
  // leading zeros come from this count alone.
  bytes.assign(zeros, '\0');
  bytes.append(number.begin(), number.end());
  return {};
}

std::string EncodeLeadingZeroBase(std::string_view bytes, std::string_view alphabet) {
  const unsigned radix = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Digits, least significant first.
  std::vector<unsigned char> digits;
  // Base58 needs about 1.37 digits a byte, so 1.38 and one more avoids growing the vector.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // The reverse of decoding: multiplies the digits by 256 and adds the byte. For 01 00 the digit
    // 1 becomes 256, which is 24 with carry 4, and the digits 4, 24 read "5R".
    unsigned carry = static_cast<unsigned char>(bytes[i]);
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<unsigned char>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<unsigned char>(carry % radix));
      carry /= radix;
    }
  }
  // Zero bytes add nothing to the number, so they are written separately: 00 01 becomes "12" in
  // base58.
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

}  // namespace

Error DecodeMultibase(std::string_view text, std::string& bytes) {
  // Must come before text[0] is read. A prefix with nothing after it is accepted and gives no
  // bytes.
  if (text.empty()) return Refuse("empty");
  const std::string_view rest = text.substr(1);
  switch (text[0]) {
    case 'b':
      return DecodeBase32(rest, kBase32Lower, "base32 lower case", bytes);
    case 'B':
      return DecodeBase32(rest, kBase32Upper, "base32 upper case", bytes);
    case 'k':
      return DecodeLeadingZeroBase(rest, kBase36Lower, "base36 lower case", bytes);
    case 'K':
      return DecodeLeadingZeroBase(rest, kBase36Upper, "base36 upper case", bytes);
    case 'z':
      return DecodeBase58btc(rest, bytes);
  }
  const auto u = static_cast<unsigned char>(text[0]);
  if (u >= 0x21 && u < 0x7f) return Refuse(std::string("unknown multibase prefix '") + text[0] + "'");
  return Refuse("unknown multibase prefix");
}

Error DecodeBase58btc(std::string_view text, std::string& bytes) {
  return DecodeLeadingZeroBase(text, kBase58, "base58btc", bytes);
}

std::string EncodeBase32Lower(std::string_view bytes) { return EncodeBase32(bytes, kBase32Lower); }

std::string EncodeBase58btc(std::string_view bytes) { return EncodeLeadingZeroBase(bytes, kBase58); }

}  // namespace quillcast
