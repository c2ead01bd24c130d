/*
 * Splits a URL reference into its parts and percent-encodes text that goes into one. Parse cuts
 * from the outside in: fragment, scheme, query, authority, and what remains is the path. Only the
 * path is decoded, and only after all the cuts, so an encoded delimiter such as "%2F" cannot
 * change where the parts end. Escape produces what unescape reads back, except for a space written
 * as "+", which unescape leaves alone.
 */
#include "pkg/url/url.h"

#include <cctype>

#include "pkg/strfmt/strfmt.h"

namespace orvane::url {
namespace {

errors::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size and the
    // escape is refused. substr clamps, so the message quotes what is there.
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return errors::Fail(strfmt::Sprintf("invalid URL escape %q", std::string(bad)));
    }
    out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

}  // namespace

errors::Result<URL> Parse(std::string_view text) {
  URL u;
  std::string_view rest = text;
  // The fragment goes first, since a "?" or ":" after "#" belongs to it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // Another character before any ":" ends the search without a scheme, so "/usr/bin/node" and
    // "npx" remain plain paths.
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return errors::Fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Cut before the authority is sought, so a "/" inside the query cannot pass for the start of the
  // path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" separates, so the user info may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    // The brackets are handled first because an IPv6 address has colons of its own: "[::1]:7777"
    // gives host "::1" and port "7777".
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return errors::Fail("missing ']' in host");
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return errors::Fail(strfmt::Sprintf("invalid port %q after host", std::string(after)));
        port = after.substr(1);
      }
    } else {
      size_t colon = authority.rfind(':');
      u.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return errors::Fail(strfmt::Sprintf("invalid port %q after host", ":" + std::string(port)));
    u.port = std::string(port);
  }
  u.raw_path = std::string(rest);
  u.path = TRY(unescape(rest));
  return u;
}

std::string Escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 is an index from 0 to 15: byte 0xC3 becomes "%C3". Bytes from 0x80 up
  // are encoded even if keep lists them.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// "." is unreserved, so the segment ".." comes out unchanged; HasDotSegment recognises it.
std::string EscapePathSegment(std::string_view s) { return Escape(s, "!$&'()*+=:@"); }

bool HasDotSegment(std::string_view path) {
  while (true) {
    // Without a further slash, substr takes the whole rest, so the last segment is examined before
    // the loop ends. Empty segments, as in "//", do not count.
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvane::url
