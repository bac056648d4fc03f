// Multibase texts: the self-describing text forms in which CIDs are
// written. Decoding is strict so that one set of bytes has exactly one text
// in each base: a character outside the base's alphabet (another case
// included), a length no byte string encodes to, and non-zero bits left over
// at the end all fail.
#ifndef QUILLCAST_MULTIBASE_H_
#define QUILLCAST_MULTIBASE_H_

#include <string>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast {

// Decodes a multibase text by its first character: 'b' base32 lower case
// (RFC 4648 alphabet, no padding), 'B' the same in upper case, 'k' base36
// lower case, 'K' upper case, 'z' base58btc. Any other prefix, and any text
// the base refuses, fails (kInvalidArgument; the text says why, without
// repeating the input). `bytes` is unspecified after a failure.
Error DecodeMultibase(std::string_view text, std::string& bytes);

// Base58btc (the Bitcoin alphabet) without a prefix, as a CIDv0 is written:
// each leading '1' is a zero byte. Fails as DecodeMultibase does.
Error DecodeBase58btc(std::string_view text, std::string& bytes);

// Base32 lower case without prefix or padding.
std::string EncodeBase32Lower(std::string_view bytes);

// Base58btc without prefix.
std::string EncodeBase58btc(std::string_view bytes);

}  // namespace quillcast

#endif  // QUILLCAST_MULTIBASE_H_
