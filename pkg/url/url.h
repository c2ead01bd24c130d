// URLs: splitting an absolute or relative reference into its parts, and
// percent-encoding texts that go into one.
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

// s with every byte percent-encoded (upper-case hex digits) but the
// unreserved ones (letters, digits, "-", ".", "_", "~") and those in keep;
// a space becomes "+" when space_as_plus is set.
std::string Escape(std::string_view s, std::string_view keep = {}, bool space_as_plus = false);

// s as one segment of a path, which decodes to s again: "/", "?", "#", "%",
// blanks, control bytes and bytes beyond ASCII are encoded, and so are ";"
// and ",", which some servers read as parameters of the segment; the other
// sub-delimiters, ":" and "@" stay as they are.
std::string EscapePathSegment(std::string_view s);

// The decoded path holds a segment "." or "..": one that a server may
// resolve against its neighbours, so that the path names another place
// than it reads.
bool HasDotSegment(std::string_view decoded_path);

}  // namespace orvane::url
