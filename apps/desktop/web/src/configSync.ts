// The configuration sync that follows each sign-in.
import { invoke } from "./bridge/bridge";

// The clients whose file the sync rewrote, or null when the reply is not
// the JSON of a report.
export function changedClients(reply: unknown): string[] | null {
  if (typeof reply !== "string") return null;
  let report: unknown;
  try {
    report = JSON.parse(reply);
  } catch {
    return null;
  }
  if (report === null || typeof report !== "object") return null;
  const synced = (report as { synced?: unknown }).synced;
  if (!Array.isArray(synced)) return [];
  return synced
    .filter((e): e is { client: unknown; changed: true } => e !== null && typeof e === "object" && e.changed === true)
    .map((e) => String(e.client ?? ""));
}

export async function syncConfigs(): Promise<void> {
  let reply: unknown;
  try {
    reply = await invoke("sync_configs");
  } catch (e) {
    console.log("[config-sync] failed:", e);
    return;
  }
  const changed = changedClients(reply);
  if (!changed || changed.length === 0) return;
  console.log("[config-sync] updated:", changed.join(", "));
  try {
    await invoke("run_audit_now");
  } catch (e) {
    console.log("[config-sync] audit failed:", e);
  }
}
