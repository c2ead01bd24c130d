// For tests: checks an ES256 token's signature with OpenSSL's verifier, so
// that a signer is never tested against a verifier of its own making.
#pragma once

#include <string_view>

#include "pkg/jwtauth/jwtauth.h"

namespace orvane::jwtauth {

// True when the token's third part is a valid ES256 signature (r||s) of its
// first two parts under the key's public half.
bool VerifyES256(const Key& key, std::string_view token);

}  // namespace orvane::jwtauth
