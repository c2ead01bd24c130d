// The command bridge's hooks: mutations that invalidate keys, the page's
// one subscription to finished audits, and the change of a client's
// configuration with the audit that follows it.
import { useEffect } from "react";
import { useMutation, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { invoke, invokeWith, listen, type Unsubscribe } from "./bridge";
import type { ArgsOf, ReplyOf, ShellCommands } from "./commands";
import type { QueryKey } from "./keys";
import { authStatusQuery, latestScanQuery } from "./queries";
import type { ScanResult } from "../records";

type Command = keyof ShellCommands;

export interface InvokeMutationOptions<C extends Command> {
  invalidateKeys?: readonly QueryKey[];
  onSuccess?: (data: ReplyOf<C>, variables: ArgsOf<C>) => unknown;
}

// The mutation succeeds only once onSuccess has finished: invalidations are
// started first, in list order, without waiting for their refetches.
export function useInvokeMutation<C extends Command>(command: C, options: InvokeMutationOptions<C> = {}) {
  const qc = useQueryClient();
  const { invalidateKeys, onSuccess } = options;
  return useMutation<ReplyOf<C>, unknown, ArgsOf<C>>({
    mutationFn: (variables) => invokeWith(command, variables),
    onSuccess: async (data, variables) => {
      for (const key of invalidateKeys ?? []) void qc.invalidateQueries({ queryKey: key });
      if (onSuccess) await onSuccess(data, variables);
    },
  });
}

function isScan(value: unknown): value is ScanResult {
  if (value === null || typeof value !== "object") return false;
  const v = value as Partial<ScanResult>;
  return Array.isArray(v.clients) && Array.isArray(v.extensions) && v.summary !== null && typeof v.summary === "object";
}

// Takes a scan that the shell has just stored as the latest one: every
// screen that shows it redraws without asking again. A fetch of the key
// still under way is dropped first, as its answer may be older. Anything
// that is not a scan only makes the latest scan stale, so that it is
// fetched again.
export function takeScan(qc: QueryClient, value: unknown): void {
  const { queryKey } = latestScanQuery;
  if (!isScan(value)) {
    void qc.invalidateQueries({ queryKey });
    return;
  }
  void qc.cancelQueries({ queryKey, exact: true }).then(() => qc.setQueryData(queryKey, value));
}

// While mounted, every audit-update event hands its scan to the cache. A
// subscription confirmed after the unmount is ended at once. An audit that
// ended before the subscription was confirmed reached no one: when by then
// someone is signed in and the cache holds no scan, the latest one is asked
// again (signed out, no screen shows it, and a sign-in asks for it anew).
// The page mounts it once, in App, for as long as it shows.
export function useAuditUpdates(): void {
  const qc = useQueryClient();
  useEffect(() => {
    let unmounted = false;
    let unsubscribe: Unsubscribe | null = null;
    listen("audit-update", (payload) => takeScan(qc, payload)).then(
      (u) => {
        if (unmounted) {
          void u().catch(() => {});
          return;
        }
        unsubscribe = u;
        const signedIn = qc.getQueryData(authStatusQuery.queryKey)?.authenticated === true;
        if (signedIn && qc.getQueryData(latestScanQuery.queryKey) == null) void qc.invalidateQueries({ queryKey: latestScanQuery.queryKey });
      },
      (e) => console.error("[audit-update] subscribe failed:", e),
    );
    return () => {
      unmounted = true;
      if (unsubscribe) void unsubscribe().catch(() => {});
    };
  }, [qc]);
}

// Runs an audit now ("run_audit_now"). Its answer is the scan the shell has
// just stored: it is taken as the latest one, so that no screen asks for
// the same scan again.
export function useRunAudit() {
  const qc = useQueryClient();
  return useInvokeMutation("run_audit_now", { onSuccess: (scan) => takeScan(qc, scan) });
}

// Connects a client to the gateway ("configure_client") or disconnects it
// ("unconfigure_client"), then runs an audit, whose scan is taken as the
// latest. The change counts as done, and isPending ends, only once that
// audit has answered; its failure is not the change's: the next
// audit-update brings the scan.
export function useClientChange(command: "configure_client" | "unconfigure_client") {
  const qc = useQueryClient();
  return useInvokeMutation(command, {
    invalidateKeys: [latestScanQuery.queryKey],
    onSuccess: () =>
      invoke("run_audit_now").then(
        (scan) => takeScan(qc, scan),
        () => {},
      ),
  });
}
