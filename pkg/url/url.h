// URLs: splitting an absolute or relative reference into its parts.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::url {

struct URL {
  std::string scheme;    // as written ("HTTP" stays "HTTP")
  std::string userinfo;  // without the "@"
  std::string host;      // without the port; an IPv6 host without brackets
  std::string port;      // the digits after the host's colon; "" when none
  std::string path;      // percent-decoded
  std::string raw_path;  // as written
  std::string raw_query; // after "?", without it
  std::string fragment;  // after "#", without it
  bool has_authority = false;  // "//" followed the scheme
};

// The value of a hexadecimal digit of either case, or -1 when c is none.
int HexDigit(char c);

// Fails on a malformed scheme, a bad percent escape, an unclosed IPv6
// bracket or a port that is not all digits.
errors::Result<URL> Parse(std::string_view text);

}  // namespace orvane::url
