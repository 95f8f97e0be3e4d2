#pragma once
// Base64url without padding (RFC 4648 section 5), as the compact JSON Web Signature form uses it
// for the session tokens and the identity tokens of the sign-in providers.

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::text {

std::string base64UrlEncode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and impossible lengths.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace corvik::text
