// The rules that draw the first-time set-up's rows.
import type { ScanResult } from "../records";

export type RowState = "just_finished" | "pending" | "configured" | "error" | "idle";

export interface OnboardingState {
  configuredHere: ReadonlySet<string>;
  pending: string | null;
  justFinished: string | null;
  rowErrors: ReadonlyMap<string, string>;
}

// A client is managed when the scan's entry for it (the last one with its
// key) has a server through the gateway, or it was configured here.
export function isManaged(scan: ScanResult | null | undefined, id: string, configuredHere: ReadonlySet<string>): boolean {
  if (configuredHere.has(id)) return true;
  const entry = scan?.clients?.findLast((c) => c.client === id);
  return !!entry?.servers?.some((s) => s.orvane_managed === true);
}

export function rowState(id: string, scan: ScanResult | null | undefined, s: OnboardingState): RowState {
  if (s.justFinished === id) return "just_finished";
  if (s.pending === id) return "pending";
  if (isManaged(scan, id, s.configuredHere)) return "configured";
  if (s.rowErrors.get(id)) return "error";
  return "idle";
}

// The footer's count: the rows drawn as configured, each client once
// (one configured here is in the next scan too).
export function configuredCount(ids: readonly string[], scan: ScanResult | null | undefined, configuredHere: ReadonlySet<string>): number {
  return ids.filter((id) => isManaged(scan, id, configuredHere)).length;
}

export function countText(count: number): string {
  if (count === 0) return "No clients configured yet";
  return `${count} ${count === 1 ? "client" : "clients"} configured`;
}
