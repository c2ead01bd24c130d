import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SignInFlow, type SignInView } from "./signInFlow";
import { deferred, installBridge } from "../testing/bridgeDouble";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A flow whose start_login answers init and whose polls answer from the
// list of statuses in turn; poll times are recorded in fake milliseconds.
function setUp(init: Record<string, unknown>, statuses: string[]) {
  const pollTimes: number[] = [];
  const bridge = installBridge(async (command) => {
    if (command === "start_login") return { device_code: "dc", user_code: "ABCD-EFGH", verification_uri: "https://verify.example/", ...init };
    if (command === "shell:open") return null;
    if (command === "poll_login") {
      pollTimes.push(Date.now());
      return { status: statuses.shift() ?? "pending", message: "" };
    }
    throw new Error(`unexpected ${command}`);
  });
  const views: SignInView[] = [];
  const onAuthenticated = vi.fn();
  const flow = new SignInFlow((v) => views.push(v), onAuthenticated);
  return { flow, bridge, pollTimes, views, onAuthenticated };
}

// The waits between the end of the start (or of a poll) and the next poll.
function gaps(start: number, times: number[]) {
  return times.map((t, i) => t - (i === 0 ? start : times[i - 1]));
}

describe("poll schedule", () => {
  it.each([
    ["absent", undefined, 3_000],
    ["0", 0, 3_000],
    ["2", 2, 3_000],
    ["5", 5, 5_000],
  ])("interval %s: the first poll waits %i ms", async (_name, interval, first) => {
    const { flow, pollTimes } = setUp(interval === undefined ? {} : { interval }, ["pending", "pending"]);
    const t0 = Date.now();
    await flow.start();
    await vi.advanceTimersByTimeAsync(first - 1);
    expect(pollTimes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(gaps(t0, pollTimes)).toEqual([first]);
    await vi.advanceTimersByTimeAsync(first);
    expect(gaps(t0, pollTimes)).toEqual([first, first]);
    flow.reset();
  });

  it("grows by 5 s with each slow_down and never shrinks; a new start begins afresh", async () => {
    const { flow, pollTimes } = setUp({ interval: 5 }, ["slow_down", "slow_down", "pending", "pending"]);
    const t0 = Date.now();
    await flow.start();
    await vi.advanceTimersByTimeAsync(5_000 + 10_000 + 15_000 + 15_000);
    expect(gaps(t0, pollTimes)).toEqual([5_000, 10_000, 15_000, 15_000]);

    flow.reset();
    pollTimes.length = 0;
    const t1 = Date.now();
    await flow.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(gaps(t1, pollTimes)).toEqual([5_000]);
    flow.reset();
  });
});

describe("attempt outcomes", () => {
  it("complete: success at once, no further poll, onAuthenticated once after 600 ms", async () => {
    const { flow, pollTimes, onAuthenticated } = setUp({}, ["complete"]);
    await flow.start();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(flow.view.phase).toBe("success");
    await vi.advanceTimersByTimeAsync(599);
    expect(onAuthenticated).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(pollTimes).toHaveLength(1);
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["expired", "device code expired — please try again", "device code expired — please try again"],
    ["denied", "", "Authentication denied"],
    ["weird", "", "Authentication weird"],
  ])("status %s ends the attempt with its text", async (status, message, shown) => {
    installBridge(async (command) => {
      if (command === "start_login") return { device_code: "dc", user_code: "U", verification_uri: "u", interval: 0 };
      if (command === "poll_login") return { status, message };
      return null;
    });
    const flow = new SignInFlow(() => {}, () => {});
    await flow.start();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(flow.view).toMatchObject({ phase: "error", error: shown });
  });

  it("Cancel drops an outstanding poll, even a complete one, and nothing polls after it", async () => {
    const reply = deferred();
    const polls: unknown[] = [];
    installBridge(async (command) => {
      if (command === "start_login") return { device_code: "dc", user_code: "U", verification_uri: "u", interval: 0 };
      if (command === "poll_login") {
        polls.push(command);
        return reply.promise;
      }
      return null;
    });
    const onAuthenticated = vi.fn();
    const flow = new SignInFlow(() => {}, onAuthenticated);
    await flow.start();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(polls).toHaveLength(1);
    flow.reset();
    reply.resolve({ status: "complete", message: "" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(flow.view.phase).toBe("idle");
    expect(onAuthenticated).not.toHaveBeenCalled();
    expect(polls).toHaveLength(1);
  });

  it.each([
    ["start_login", "auth start failed: platform unreachable", "auth start failed: platform unreachable"],
    ["poll_login", "Failed to run quillet auth poll: not found", "Failed to run quillet auth poll: not found"],
  ])("a rejected %s shows the shell's text", async (failing, text, shown) => {
    installBridge(async (command) => {
      if (command === failing) throw new Error(text);
      if (command === "start_login") return { device_code: "dc", user_code: "U", verification_uri: "u", interval: 0 };
      return null;
    });
    const flow = new SignInFlow(() => {}, () => {});
    await flow.start();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(flow.view).toMatchObject({ phase: "error", error: shown });
  });

  it("a screen removed while a poll is out polls no more when the reply says pending", async () => {
    const reply = deferred();
    let polls = 0;
    installBridge(async (command) => {
      if (command === "start_login") return { device_code: "dc", user_code: "U", verification_uri: "u", interval: 0 };
      if (command === "poll_login") {
        polls += 1;
        return reply.promise;
      }
      return null;
    });
    const flow = new SignInFlow(() => {}, () => {});
    await flow.start();
    await vi.advanceTimersByTimeAsync(3_000);
    flow.dispose();
    reply.resolve({ status: "pending", message: "" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls).toBe(1);
  });

  it("a failing open request changes nothing: polling starts on time", async () => {
    const times: number[] = [];
    installBridge(async (command) => {
      if (command === "start_login") return { device_code: "dc", user_code: "U", verification_uri: "u", interval: 0 };
      if (command === "shell:open") throw new Error("not allowed");
      times.push(Date.now());
      return { status: "pending", message: "" };
    });
    const flow = new SignInFlow(() => {}, () => {});
    const t0 = Date.now();
    await flow.start();
    expect(flow.view.phase).toBe("awaiting");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(times.map((t) => t - t0)).toEqual([3_000]);
    flow.reset();
  });
});
