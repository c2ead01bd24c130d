// Every operation the page sends: the shell's 19 commands and the framework
// services the page uses, each with its argument object and its reply. A
// name or an argument that is not listed here is a type error.
import type { None, PageRecords, ShellCommandTable, UpdateDescriptor } from "../records";

interface Operation<A, R> {
  args: A;
  reply: R;
}

// The 19 commands, as the shared declarations give them; the text replies
// (the two client changes) are quillet's output.
export type ShellCommands = ShellCommandTable<PageRecords>;

export interface FrameworkServices {
  "shell:open": Operation<{ url: string }, null>;
  "app:version": Operation<None, string>;
  "updater:check": Operation<None, UpdateDescriptor | null>;
  "updater:download_and_install": Operation<{ version: string }, null>;
  "process:restart": Operation<None, null>;
}

export type Operations = ShellCommands & FrameworkServices;
export type OperationName = keyof Operations;
export type ArgsOf<C extends OperationName> = Operations[C]["args"];
export type ReplyOf<C extends OperationName> = Operations[C]["reply"];

// The argument list of a call: the object may be left out only where the
// operation takes no argument that it requires.
export type ArgList<C extends OperationName> = None extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];
