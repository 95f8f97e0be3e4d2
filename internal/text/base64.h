#pragma once
// Base64 with the standard alphabet and padding (RFC 4648 section 4): mail bodies and SMTP
// sign-in, OpenSSH public keys, AWS key imports and the JSON form of protobuf bytes.

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::text {

std::string base64Encode(std::string_view bytes);
// The encoding cut into lines of `width` characters, each ended by CRLF, as MIME bodies carry it
// (76 at the most there); no line at all for no bytes.
std::string base64Lines(std::string_view bytes, size_t width = 76);
// Strict: the standard alphabet only, padded to a multiple of four.
Result<std::string> base64Decode(std::string_view text);
// Lenient, as the JSON form of protobuf bytes is read: either alphabet, padding optional.
Result<std::string> base64DecodeAnyAlphabet(std::string_view text);

}  // namespace corvik::text
