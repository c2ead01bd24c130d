// The configuration sync that follows each sign-in.
import { invoke } from "./bridge/bridge";
import type { SyncReport } from "./records";

// The clients whose file the sync rewrote.
export function changedClients(report: SyncReport): string[] {
  return report.synced.filter((e) => e.changed).map((e) => e.client);
}

export async function syncConfigs(): Promise<void> {
  let report: SyncReport;
  try {
    report = await invoke("sync_configs");
  } catch (e) {
    console.log("[config-sync] failed:", e);
    return;
  }
  const changed = changedClients(report);
  if (changed.length === 0) return;
  console.log("[config-sync] updated:", changed.join(", "));
  try {
    await invoke("run_audit_now");
  } catch (e) {
    console.log("[config-sync] audit failed:", e);
  }
}
