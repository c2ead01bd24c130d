/*
 * Works out a request's scheme from a proxy header, falling back on the connection.
 */
#include "pkg/iputil/iputil.h"

#include <cctype>

namespace orvane::iputil {

std::string ForwardedScheme(std::string_view x_forwarded_proto, bool tls) {
  auto first = x_forwarded_proto.substr(0, x_forwarded_proto.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  std::string scheme;
  for (char c : first) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only an exact match counts, so an empty first item, as in ",https", falls through to tls.
  if (scheme == "http" || scheme == "https") return scheme;
  return tls ? "https" : "http";
}

}  // namespace orvane::iputil
