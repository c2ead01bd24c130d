// The command bridge's hooks: cached reads, mutations that invalidate keys,
// and the refetch of the latest scan on each finished audit.
import { useEffect } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { invoke, listen, type Unsubscribe } from "./bridge";
import { QUERY_KEYS } from "./keys";

type Args = Record<string, unknown>;

export function useInvokeQuery<T = unknown>(key: readonly string[], command: string, args?: Args) {
  return useQuery<T, unknown>({
    queryKey: key,
    queryFn: () => invoke<T>(command, args),
  });
}

export interface InvokeMutationOptions<T, V> {
  invalidateKeys?: readonly (readonly string[])[];
  onSuccess?: (data: T, variables: V) => unknown;
}

// The mutation succeeds only once onSuccess has finished: invalidations are
// started first, in list order, without waiting for their refetches.
export function useInvokeMutation<T = unknown, V extends Args = Args>(command: string, options: InvokeMutationOptions<T, V> = {}) {
  const qc = useQueryClient();
  const { invalidateKeys, onSuccess } = options;
  return useMutation<T, unknown, V>({
    mutationFn: (variables) => invoke<T>(command, variables),
    onSuccess: async (data, variables) => {
      for (const key of invalidateKeys ?? []) void qc.invalidateQueries({ queryKey: key });
      if (onSuccess) await onSuccess(data, variables);
    },
  });
}

// While mounted, every audit-update event makes the latest scan stale and
// refetched. A subscription confirmed after the unmount is ended at once.
export function useAuditUpdates(): void {
  const qc = useQueryClient();
  useEffect(() => {
    let unmounted = false;
    let unsubscribe: Unsubscribe | null = null;
    listen("audit-update", () => {
      void qc.invalidateQueries({ queryKey: QUERY_KEYS.latestScan });
    }).then(
      (u) => {
        if (unmounted) void u().catch(() => {});
        else unsubscribe = u;
      },
      (e) => console.error("[audit-update] subscribe failed:", e),
    );
    return () => {
      unmounted = true;
      if (unsubscribe) void unsubscribe().catch(() => {});
    };
  }, [qc]);
}
