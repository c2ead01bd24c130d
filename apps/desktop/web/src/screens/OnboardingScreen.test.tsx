import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../bridge/queryClient";
import { installBridge } from "../testing/bridgeDouble";
import { DONE_MS, OnboardingScreen } from "./OnboardingScreen";
import type { ScanResult } from "../records";

const emptyScan: ScanResult = { timestamp: "", clients: [], extensions: [], summary: { total_clients: 9, configured_count: 0 } };

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Lets the bridge's answers and the cache's notifications through without
// moving the fake clock.
async function settle() {
  for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(0));
}

// The screen over a bridge double answering with `handler`, settled.
async function renderScreen(handler: Parameters<typeof installBridge>[0]) {
  vi.useFakeTimers();
  const bridge = installBridge(handler);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <OnboardingScreen onComplete={() => {}} />
    </QueryClientProvider>,
  );
  await settle();
  return { bridge, client };
}

describe("OnboardingScreen", () => {
  it(`shows Done for ${DONE_MS} ms after a configure, then the badge`, async () => {
    const { bridge, client } = await renderScreen(async (command) => {
      if (command === "get_latest_scan") return emptyScan;
      return "";
    });
    const row = screen.getByTestId("onboarding-row-cursor");
    fireEvent.click(within(row).getByRole("button", { name: "Configure" }));
    await settle();
    expect(bridge.calls("run_audit_now")).toHaveLength(1);
    expect(within(row).getByText("Done")).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(DONE_MS - 1));
    expect(within(row).queryByText("Done")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(within(row).queryByText("Done")).toBeNull();
    expect(within(row).getByText("Configured")).toBeTruthy();
    client.clear();
  });

  // The screen shown after onboarding takes the cached scan as it is, so the
  // cache must hold the follow-up audit's, not the one read before it ran.
  it("holds the follow-up audit's scan once that audit has replied", async () => {
    const configured: ScanResult = { ...emptyScan, summary: { total_clients: 9, configured_count: 1 } };
    let audited = false;
    const { client } = await renderScreen(async (command) => {
      if (command === "get_latest_scan") return audited ? configured : emptyScan;
      if (command === "run_audit_now") {
        audited = true;
        return configured;
      }
      return "";
    });
    fireEvent.click(within(screen.getByTestId("onboarding-row-cursor")).getByRole("button", { name: "Configure" }));
    await settle();
    expect(client.getQueryData(["latest-scan"])).toEqual(configured);
    client.clear();
  });
});
