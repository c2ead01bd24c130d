// The only place of the page that talks to the desktop. It uses whatever
// bridge object the page finds on window.orvane when a call is made.
import type { ArgList, ArgsOf, OperationName, ReplyOf } from "./commands";

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    orvane?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const b = window.orvane;
  if (!b) throw new Error("the desktop's bridge is missing");
  return b;
}

// The shell's error text as it gave it: an Error's message, or the value
// itself when it is already a text. Anything else is passed on unchanged.
function errorValue(e: unknown): unknown {
  if (typeof e === "string") return e;
  if (e instanceof Error && typeof e.message === "string") return e.message;
  return e;
}

// Sends one command (a bare command name or "service:operation") with its
// argument object; resolves with the reply (null for none) and rejects with
// the shell's error text.
export async function invokeWith<C extends OperationName>(command: C, args: ArgsOf<C>): Promise<ReplyOf<C>> {
  let reply: unknown;
  try {
    reply = await shell().invoke(command, args);
  } catch (e) {
    throw errorValue(e);
  }
  return (reply === undefined ? null : reply) as ReplyOf<C>;
}

// invokeWith, with an empty argument object when none is given.
export function invoke<C extends OperationName>(command: C, ...[args]: ArgList<C>): Promise<ReplyOf<C>> {
  return invokeWith(command, (args ?? {}) as ArgsOf<C>);
}

export type Unsubscribe = () => Promise<void>;

// Subscribes to a shell event; resolves with the function that ends the
// subscription once the shell has confirmed it.
export async function listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const b = shell();
  const id = await b.listen(event, handler);
  return async () => {
    await b.unlisten(event, id);
  };
}

// The text of a rejection for a screen: the text itself, or an error's
// message; undefined when the failure carries no text.
export function errorText(e: unknown): string | undefined {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return undefined;
}
