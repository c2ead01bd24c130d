// A bridge double for unit tests: every command answers through a handler
// the test gives, and each call is recorded.
import { vi } from "vitest";

export type Handler = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export function installBridge(handler: Handler) {
  const invoke = vi.fn((command: string, args: Record<string, unknown> = {}) => handler(command, args));
  window.orvane = {
    invoke,
    listen: vi.fn(() => Promise.resolve(1)),
    unlisten: vi.fn(() => Promise.resolve()),
  };
  return {
    invoke,
    calls: (command: string) => invoke.mock.calls.filter(([c]) => c === command),
  };
}

// A promise with its settle functions, to answer a call when the test says.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
