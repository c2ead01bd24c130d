// A bridge double for unit tests: every command answers through a handler
// the test gives, and each call is recorded. Subscriptions are kept, so
// that a test can send the shell's events.
import { vi } from "vitest";

export type Handler = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export function installBridge(handler: Handler) {
  const invoke = vi.fn((command: string, args: Record<string, unknown> = {}) => handler(command, args));
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  window.orvane = {
    invoke,
    listen: vi.fn((event: string, h: (payload: unknown) => void) => {
      const id = nextId++;
      listeners.set(id, { event, handler: h });
      return Promise.resolve(id);
    }),
    unlisten: vi.fn((_event: string, id: number) => {
      listeners.delete(id);
      return Promise.resolve();
    }),
  };
  return {
    invoke,
    calls: (command: string) => invoke.mock.calls.filter(([c]) => c === command),
    emit: (event: string, payload: unknown = null) => {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
    listening: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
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
