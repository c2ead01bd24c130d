import { describe, expect, it } from "vitest";
import { needsSignInAgain, sortServers, toolCountLabel, toolsOf } from "./servers";
import type { MyServer } from "../records";

describe("needsSignInAgain", () => {
  it.each<[string, boolean]>([
    ["not logged in — run 'quillet login' first: no credentials", true],
    ["Error: Not Logged In", true],
    ["session expired — run 'quillet login' to re-authenticate: refused", true],
    ["SESSION EXPIRED", true],
    ["read the agent's client secret from the keyring: not found", true],
    ["run quillet agent login", true],
    ["please sign in again", true],
    ["refresh token rejected", true],
    ["refresh token was revoked", true],
    ["refresh token expired", false],
    ["unauthorized — run 'quillet login' to re-authenticate", true],
    ["UNAUTHORIZED", true],
    ["request was Unauthorized", true],
    ["list my servers failed with status 401", true],
    ["401: go away", true],
    ["(401)", true],
    ["list my servers failed with status 4011", false],
    ["status 1401", false],
    ["code_401", false],
    ["401x", false],
    ["list my servers failed with status 500", false],
    ["agent credentials were refused — check the client id and secret, and that the agent has not been revoked", false],
    ["quillet servers failed: connection refused", false],
    ["renewing the session failed on the platform's side — you are still signed in, try again: token refresh failed with status 503", false],
    ["renewing the session failed on the platform's side — you are still signed in, try again: refresh token: Post \"http://127.0.0.1:1/api/v1/identity/token/refresh\": Connection refused", false],
    ["renewing the session timed out — the platform did not answer; you are still signed in, try again: refresh token: timed out after 300 ms", false],
    ["", false],
  ])("%s → %s", (text, expected) => {
    expect(needsSignInAgain(text)).toBe(expected);
  });
});

const srv = (name: string, access: boolean, extra: Partial<MyServer> = {}): MyServer => ({ id: `id-${name}`, name, status: "active", access, ...extra });

describe("sortServers", () => {
  it.each<[string, MyServer[], string[]]>([
    ["usable first, then by name", [srv("b", false), srv("c", true), srv("a", true)], ["id-a", "id-c", "id-b"]],
    ["by name, not by the shown title", [srv("zeta", true, { displayName: "Alpha" }), srv("beta", true)], ["id-beta", "id-zeta"]],
    [
      "equal names keep the reply's order",
      [srv("same", true, { id: "1" }), srv("other", false), srv("same", true, { id: "2" }), srv("same", true, { id: "3" })],
      ["1", "2", "3", "id-other"],
    ],
    ["the locale's collation, not code points", [srv("b", true), srv("B", true), srv("a", true)], ["id-a", "id-b", "id-B"]],
  ])("%s", (_name, reply, ids) => {
    expect(sortServers(reply).map((s) => s.id)).toEqual(ids);
  });

  it("leaves the reply as it was", () => {
    const reply = [srv("b", true), srv("a", true)];
    sortServers(reply);
    expect(reply.map((s) => s.name)).toEqual(["b", "a"]);
  });

  it("no reply, or one that is not a list, gives no servers", () => {
    expect(sortServers(undefined)).toEqual([]);
    expect(sortServers({} as unknown as MyServer[])).toEqual([]);
  });
});

describe("tools", () => {
  it("a server without the key has none, whatever its toolCount", () => {
    expect(toolsOf({ ...srv("x", true), toolCount: 12 } as MyServer)).toEqual([]);
  });
  it.each([
    [0, "0 tools"],
    [1, "1 tool"],
    [2, "2 tools"],
  ])("%d → %s", (n, label) => {
    expect(toolCountLabel(n)).toBe(label);
  });
});
