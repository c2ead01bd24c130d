// One sign-in by device code: start, the poll schedule, and the generation
// that drops the replies and timers of an attempt that has ended.
import { invoke } from "../bridge/bridge";
import type { DeviceFlowInit, DeviceFlowPoll } from "../records";

export type Phase = "idle" | "starting" | "awaiting" | "success" | "error";

export interface SignInView {
  phase: Phase;
  error: string;
  flow: DeviceFlowInit | null;
}

export const MIN_POLL_MS = 3_000;
export const SLOW_DOWN_MS = 5_000;
export const HANDOVER_MS = 600;

export function firstPollDelay(interval: number | undefined): number {
  return Math.max((interval || 0) * 1_000, MIN_POLL_MS);
}

export class SignInFlow {
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private delay = MIN_POLL_MS;
  private disposed = false;
  view: SignInView = { phase: "idle", error: "", flow: null };

  constructor(
    private readonly onChange: (view: SignInView) => void,
    private readonly onAuthenticated: () => void,
  ) {}

  private set(patch: Partial<SignInView>) {
    this.view = { ...this.view, ...patch };
    this.onChange(this.view);
  }

  private endAttempt() {
    this.generation += 1;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private schedule(deviceCode: string) {
    if (this.disposed) return;
    const g = this.generation;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.generation === g) void this.poll(deviceCode, g);
    }, this.delay);
  }

  private async poll(deviceCode: string, g: number) {
    let reply: DeviceFlowPoll;
    try {
      reply = await invoke("poll_login", { deviceCode });
    } catch (e) {
      if (this.generation !== g) return;
      this.endAttempt();
      this.set({ phase: "error", error: typeof e === "string" ? e : "Polling failed. Try again." });
      return;
    }
    if (this.generation !== g) return;
    switch (reply.status) {
      case "complete":
        this.endAttempt();
        this.set({ phase: "success" });
        setTimeout(() => this.onAuthenticated(), HANDOVER_MS);
        break;
      case "pending":
        this.schedule(deviceCode);
        break;
      case "slow_down":
        this.delay += SLOW_DOWN_MS;
        this.schedule(deviceCode);
        break;
      default:
        this.endAttempt();
        this.set({ phase: "error", error: reply.message ? reply.message : `Authentication ${reply.status}` });
    }
  }

  async start() {
    this.endAttempt();
    const g = this.generation;
    this.set({ phase: "starting", error: "" });
    let flow: DeviceFlowInit;
    try {
      flow = await invoke("start_login");
    } catch (e) {
      if (this.generation !== g) return;
      this.set({ phase: "error", error: typeof e === "string" ? e : "Could not start sign-in." });
      return;
    }
    if (this.generation !== g) return;
    this.delay = firstPollDelay(flow.interval);
    this.set({ flow, phase: "awaiting" });
    await this.open();
    if (this.generation !== g) return;
    this.schedule(flow.device_code);
  }

  // Opens the verification page; a failure changes nothing.
  async open() {
    const flow = this.view.flow;
    if (!flow) return;
    try {
      await invoke("shell:open", { url: flow.verification_uri });
    } catch {
      // The code and the address stay on screen.
    }
  }

  reset() {
    this.endAttempt();
    this.set({ flow: null, error: "", phase: "idle" });
  }

  // The screen is gone: no poll runs any more.
  dispose() {
    this.disposed = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
