// The Servers screen's order and the failures that call for
// a fresh sign-in.
import type { MyServer, MyServerTool } from "../records";

// Failures whose text means that the sign-in must be renewed; each is
// tried case-insensitively anywhere in the text.
export const SIGN_IN_AGAIN_PATTERNS: readonly RegExp[] = [
  /quillet (agent )?login/i,
  /not logged in/i,
  /session expired/i,
  /sign in again/i,
  /client secret/i,
  /refresh token (was )?(rejected|revoked)/i,
  /\b401\b|unauthorized/i,
];

export function needsSignInAgain(text: string): boolean {
  return SIGN_IN_AGAIN_PATTERNS.some((p) => p.test(text));
}

// A copy of the reply: usable servers first, each group by name in the
// locale's collation; equal ones keep the reply's order. The collator is
// the one localeCompare uses, made once instead of for every comparison.
export function sortServers(reply: readonly MyServer[] | null | undefined): MyServer[] {
  if (!Array.isArray(reply)) return [];
  const collate = new Intl.Collator().compare;
  return [...reply].sort((a, b) => {
    const ua = a.access === true;
    const ub = b.access === true;
    if (ua !== ub) return ua ? -1 : 1;
    return collate(String(a.name ?? ""), String(b.name ?? ""));
  });
}

// A server's tools; a server without the key has none.
export function toolsOf(server: MyServer): MyServerTool[] {
  return Array.isArray(server.tools) ? server.tools : [];
}

export const toolCountLabel = (n: number) => (n === 1 ? "1 tool" : `${n} tools`);
