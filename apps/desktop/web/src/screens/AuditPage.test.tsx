import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../bridge/queryClient";
import { installBridge } from "../testing/bridgeDouble";
import { AuditPage } from "./AuditPage";
import type { ScanResult } from "../records";

const scan = (client: string): ScanResult => ({
  timestamp: "",
  clients: [{ client, config_path: `/home/u/.${client}/mcp.json`, exists: true, servers: [], parse_error: "" }],
  extensions: [],
  summary: { total_clients: 9, configured_count: 0 },
});

afterEach(cleanup);

describe("AuditPage", () => {
  // A scan can be megabytes: each copy that reaches the page costs the web
  // process its text and its parse.
  it("Run Audit shows the audit's own answer and asks for the scan no more", async () => {
    const bridge = installBridge(async (command) => {
      if (command === "get_latest_scan") return scan("cursor");
      if (command === "run_audit_now") return scan("zed");
      return null;
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AuditPage />
      </QueryClientProvider>,
    );
    await screen.findByTestId("client-card-cursor");
    fireEvent.click(screen.getByTestId("run-audit"));
    await screen.findByTestId("client-card-zed");
    await waitFor(() => expect(screen.getByTestId("run-audit").textContent).toContain("Run Audit"));
    expect(bridge.calls("run_audit_now")).toHaveLength(1);
    expect(bridge.calls("get_latest_scan")).toHaveLength(1);
  });
});
