import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { createQueryClient } from "./queryClient";
import { authStatusQuery, latestScanQuery } from "./queries";
import { useAuditUpdates, useClientChange, useInvokeMutation } from "./hooks";
import { deferred, installBridge } from "../testing/bridgeDouble";
import type { ScanResult } from "../records";

const scan = (client: string): ScanResult => ({
  timestamp: "",
  clients: [{ client, config_path: "", exists: true, servers: [], parse_error: "" }],
  extensions: [],
  summary: { total_clients: 9, configured_count: 1 },
});

function wrapperFor(client = createQueryClient()) {
  return {
    client,
    wrapper: ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>,
  };
}

afterEach(cleanup);

describe("useAuditUpdates", () => {
  it("a subscription confirmed after the unmount is ended once it is confirmed", async () => {
    const bridge = installBridge(() => Promise.resolve(null));
    const confirmed = deferred<number>();
    window.orvane!.listen = () => confirmed.promise;
    const { wrapper } = wrapperFor();
    const { unmount } = renderHook(() => useAuditUpdates(), { wrapper });
    unmount();
    expect(window.orvane!.unlisten).not.toHaveBeenCalled();
    confirmed.resolve(7);
    await waitFor(() => expect(window.orvane!.unlisten).toHaveBeenCalledWith("audit-update", 7));
    expect(bridge.listening("audit-update")).toBe(0);
  });

  it("asks for the latest scan again when an audit may have ended before the subscription", async () => {
    let stored: ScanResult | null = null;
    const bridge = installBridge((cmd) => Promise.resolve(cmd === "get_latest_scan" ? stored : null));
    const confirmed = deferred<number>();
    window.orvane!.listen = () => confirmed.promise;
    const { client, wrapper } = wrapperFor();
    client.setQueryData(authStatusQuery.queryKey, { authenticated: true });
    const { result } = renderHook(() => (useAuditUpdates(), useQuery(latestScanQuery)), { wrapper });
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(result.current.data).toBeNull();
    // The start-up audit ends, its event sent to nobody, before the
    // subscription is confirmed.
    stored = scan("cursor");
    confirmed.resolve(1);
    await waitFor(() => expect(result.current.data?.clients[0].client).toBe("cursor"));
    expect(bridge.calls("get_latest_scan")).toHaveLength(2);
  });

  it("takes an event's scan into the cache without a fetch", async () => {
    const bridge = installBridge((cmd) => Promise.resolve(cmd === "get_latest_scan" ? scan("cursor") : null));
    const { wrapper } = wrapperFor();
    const { result } = renderHook(() => (useAuditUpdates(), useQuery(latestScanQuery)), { wrapper });
    await waitFor(() => expect(result.current.data?.clients[0].client).toBe("cursor"));
    await waitFor(() => expect(bridge.listening("audit-update")).toBe(1));
    const fetched = bridge.calls("get_latest_scan").length;
    act(() => bridge.emit("audit-update", scan("zed")));
    await waitFor(() => expect(result.current.data?.clients[0].client).toBe("zed"));
    expect(bridge.calls("get_latest_scan")).toHaveLength(fetched);
  });
});

describe("useClientChange", () => {
  it("pending through the follow-up audit, whose scan becomes the latest; its failure is not the change's", async () => {
    const audit = deferred<unknown>();
    const bridge = installBridge((cmd) => {
      if (cmd === "run_audit_now") return audit.promise;
      if (cmd === "get_latest_scan") return Promise.resolve(scan("cursor"));
      return Promise.resolve("");
    });
    const { wrapper } = wrapperFor();
    const { result } = renderHook(() => ({ change: useClientChange("configure_client"), scan: useQuery(latestScanQuery) }), { wrapper });
    await waitFor(() => expect(result.current.scan.data).toBeDefined());
    act(() => result.current.change.mutate({ client: "zed" }));
    await waitFor(() => expect(bridge.calls("run_audit_now")).toHaveLength(1));
    expect(bridge.invoke.mock.calls.map(([c]) => c)).toEqual(["get_latest_scan", "configure_client", "get_latest_scan", "run_audit_now"]);
    expect(result.current.change.isPending).toBe(true);
    audit.resolve(scan("zed"));
    await waitFor(() => expect(result.current.change.isSuccess).toBe(true));
    await waitFor(() => expect(result.current.scan.data?.clients[0].client).toBe("zed"));
    expect(bridge.calls("get_latest_scan")).toHaveLength(2);

    const failing = installBridge((cmd) => (cmd === "run_audit_now" ? Promise.reject("audit: boom") : Promise.resolve(scan("cursor"))));
    act(() => result.current.change.mutate({ client: "cursor" }));
    await waitFor(() => expect(failing.calls("run_audit_now")).toHaveLength(1));
    await waitFor(() => expect(result.current.change.isSuccess).toBe(true));
  });
});

describe("useInvokeMutation", () => {
  it("keeps no earlier run's answer once another has finished", async () => {
    installBridge((cmd) => Promise.resolve(cmd === "run_audit_now" ? scan("cursor") : null));
    const { client, wrapper } = wrapperFor();
    const { result } = renderHook(() => useInvokeMutation("run_audit_now"), { wrapper });
    for (let i = 0; i < 3; i++) {
      await act(() => result.current.mutateAsync({}));
    }
    await waitFor(() => expect(client.getMutationCache().getAll()).toHaveLength(1));
  });
});
