// The program's self-update client: when to check, what to remember, what
// to offer and when to install. The framework's update service does the
// checking, downloading, verifying and installing; the shell only mirrors
// the version found in the tray and forwards a choice of its entry.
import { useEffect, useState } from "react";
import { invoke, listen, type Unsubscribe } from "../bridge/bridge";
import type { UpdateDescriptor } from "../records";
import { readStored, store } from "../storage";

export const FIRST_CHECK_DELAY_MS = 5_000;
export const CHECK_INTERVAL_MS = 4 * 60 * 60 * 1_000;
export const FOCUS_RECHECK_MS = 60 * 60 * 1_000;
export const CHECK_UPDATES_EVENT = "orvane:check-updates";
export const UPDATE_CHECKED_EVENT = "orvane:update-checked";
export const DISMISSED_VERSION_KEY = "orvane-update-dismissed-version";

export interface UpdateCheckedDetail {
  version: string | null;
  error: string | null;
}

export interface UpdaterState {
  heldUpdate: UpdateDescriptor | null;
  installing: boolean;
  error: string | null;
  dismissedVersion: string | null;
}

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
}

export function readDismissedVersion(): string | null {
  return readStored(DISMISSED_VERSION_KEY);
}

// The update to offer: the held one, unless its version is the dismissed one.
export function availableUpdate(s: UpdaterState): AvailableUpdate | null {
  const held = s.heldUpdate;
  if (!held || held.version === s.dismissedVersion) return null;
  return { version: held.version, currentVersion: held.currentVersion };
}

function failureMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// One run of the update client, from the sidebar's mount to its unmount.
// Checks are not serialised: the one that ends last leaves its result.
export class UpdateClient {
  state: UpdaterState;
  lastCheckStartedAt = 0;
  onChange: (s: UpdaterState) => void = () => {};
  private timers: { once?: ReturnType<typeof setTimeout>; every?: ReturnType<typeof setInterval> } = {};
  private run: { stopped: boolean; unsubscribes: Unsubscribe[] } = { stopped: true, unsubscribes: [] };
  private readonly onCheckRequest = () => void this.check();

  constructor() {
    this.state = { heldUpdate: null, installing: false, error: null, dismissedVersion: readDismissedVersion() };
  }

  private set(patch: Partial<UpdaterState>) {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  // Sets up the triggers: the first check, the repeating one, the window's
  // focus, the Settings screen's request and the tray's update entry.
  start(): void {
    this.run = { stopped: false, unsubscribes: [] };
    this.timers.once = setTimeout(() => void this.check(), FIRST_CHECK_DELAY_MS);
    this.timers.every = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    this.keep(listen("window:focus", () => this.onFocusChange(true)));
    this.keep(listen("window:blur", () => this.onFocusChange(false)));
    window.addEventListener(CHECK_UPDATES_EVENT, this.onCheckRequest);
    this.keep(
      listen("tray-update", () => {
        if (this.state.heldUpdate) void this.install();
        else void this.check();
      }),
    );
  }

  // Clears the timers and the window listener; a subscription confirmed
  // only after this is ended as soon as it is.
  stop(): void {
    this.run.stopped = true;
    clearTimeout(this.timers.once);
    clearInterval(this.timers.every);
    this.timers = {};
    window.removeEventListener(CHECK_UPDATES_EVENT, this.onCheckRequest);
    for (const u of this.run.unsubscribes.splice(0)) void u().catch(() => {});
  }

  private keep(subscription: Promise<Unsubscribe>) {
    const run = this.run;
    subscription.then(
      (u) => {
        if (run.stopped) void u().catch(() => {});
        else run.unsubscribes.push(u);
      },
      (e) => console.error("[updater] subscribe failed:", e),
    );
  }

  private onFocusChange(focused: boolean) {
    if (focused && Date.now() - this.lastCheckStartedAt >= FOCUS_RECHECK_MS) void this.check();
  }

  async check(): Promise<void> {
    this.lastCheckStartedAt = Date.now();
    console.log("[updater] checking for updates...");
    let found: UpdateDescriptor | null;
    try {
      found = await invoke("updater:check");
    } catch (e) {
      const message = failureMessage(e);
      console.error("[updater] check failed:", message);
      this.set({ error: message });
      announce({ version: null, error: message });
      return;
    }
    this.set({ heldUpdate: found, error: null });
    const version = found ? found.version : null;
    void invoke("set_update_available", { version }).catch(() => {});
    if (found) console.log(`[updater] update available: ${found.currentVersion} -> ${found.version}`);
    else console.log("[updater] no update available");
    announce({ version, error: null });
  }

  // Installs the held update, dismissed or not, then restarts the program.
  readonly install = async (): Promise<void> => {
    const update = this.state.heldUpdate;
    if (!update || this.state.installing) return;
    this.set({ installing: true, error: null });
    console.log("[updater] downloading + installing...");
    try {
      await invoke("updater:download_and_install", { version: update.version });
      console.log("[updater] install complete, relaunching");
      await invoke("process:restart");
    } catch (e) {
      const message = failureMessage(e);
      console.error("[updater] install failed:", message);
      this.set({ error: message, installing: false });
    }
  };

  // Stops offering the held version, also in later runs of the program.
  readonly dismiss = (): void => {
    const update = this.state.heldUpdate;
    if (!update) return;
    this.set({ dismissedVersion: update.version });
    store(DISMISSED_VERSION_KEY, update.version);
  };
}

function announce(detail: UpdateCheckedDetail) {
  window.dispatchEvent(new CustomEvent<UpdateCheckedDetail>(UPDATE_CHECKED_EVENT, { detail }));
}

export interface Updater {
  available: AvailableUpdate | null;
  installing: boolean;
  error: string | null;
  install: () => void;
  dismiss: () => void;
}

// The update client of the sidebar: it runs exactly while its caller is
// mounted.
export function useUpdater(): Updater {
  const [client] = useState(() => new UpdateClient());
  const [state, setState] = useState(client.state);
  useEffect(() => {
    client.onChange = setState;
    client.start();
    return () => {
      client.stop();
      client.onChange = () => {};
    };
  }, [client]);
  return {
    available: availableUpdate(state),
    installing: state.installing,
    error: state.error,
    install: () => void client.install(),
    dismiss: client.dismiss,
  };
}
