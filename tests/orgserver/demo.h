// A small, believable organisation for trying the whole product on a machine
// without a network: a handful of MCP servers with their tools, one of them
// closed to the person, a month of the gateway's usage figures, and sign-ins
// that approve themselves.
#pragma once

#include "tests/orgserver/identity.h"
#include "tests/orgserver/orgserver.h"

namespace orvane::orgserver {

// The person every demo sign-in signs in, of the demo organisation.
Person DemoPerson();

// Gives the server the demo organisation: replaces its servers and its usage
// figures of every grouping (each grouping adds up to the same totals), and
// from now on approves each device code as DemoPerson when it is issued, so
// that the first poll completes. Thread-safe, like the server's methods.
void SeedDemo(OrgServer& server);

}  // namespace orvane::orgserver
