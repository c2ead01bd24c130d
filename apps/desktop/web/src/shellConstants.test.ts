// The page shows two of the shell's built-in addresses; both sides keep
// their own copy, which must not drift apart.
import { describe, expect, it } from "vitest";
import { DEFAULT_GATEWAY_URL } from "./screens/SettingsPage";
import { DASHBOARD_URL } from "./components/Sidebar";

// The page's own build knows no Node modules; the test runner does.
const NODE_FS = "node:fs";

async function shellConstant(header: string, name: string): Promise<string | undefined> {
  const { readFileSync } = await import(/* @vite-ignore */ NODE_FS);
  const shell = import.meta.url.replace(/\/web\/src\/[^/]*$/, "/shell/");
  const text: string = readFileSync(new URL(shell + header), "utf8");
  return new RegExp(`${name}\\s*=\\s*"([^"]*)"`).exec(text)?.[1];
}

describe("the shell's addresses", () => {
  it.each([
    ["the default gateway address", "settings/settings.h", "kDefaultGatewayURL", DEFAULT_GATEWAY_URL],
    ["the dashboard page", "tray/tray.h", "kDashboardURL", DASHBOARD_URL],
  ])("%s is the shell's", async (_name, header, name, value) => {
    expect(await shellConstant(header, name)).toBe(value);
  });
});
