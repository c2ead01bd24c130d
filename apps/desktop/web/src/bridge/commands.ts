// Every operation the page sends: the shell's 19 commands and the framework
// services the page uses, each with its argument object and its reply. A
// name or an argument that is not listed here is a type error.
import type {
  AppSettings,
  DeviceFlowInit,
  DeviceFlowPoll,
  ExchangeLink,
  MyServer,
  ProxySettings,
  ScanResult,
  StatsResult,
  UpdateDescriptor,
  UsageBreakdownResponse,
  WhoamiResult,
} from "../records";

type None = Record<string, never>;

interface Operation<A, R> {
  args: A;
  reply: R;
}

export interface ShellCommands {
  check_auth: Operation<None, WhoamiResult>;
  start_login: Operation<None, DeviceFlowInit>;
  poll_login: Operation<{ deviceCode: string }, DeviceFlowPoll>;
  logout: Operation<None, null>;
  get_exchange_link: Operation<None, ExchangeLink | null>;
  // The text of the sync's report, parsed by the page.
  sync_configs: Operation<None, unknown>;
  configure_client: Operation<{ client: string }, unknown>;
  unconfigure_client: Operation<{ client: string }, unknown>;
  get_my_servers: Operation<None, MyServer[] | null>;
  get_latest_scan: Operation<None, ScanResult | null>;
  run_audit_now: Operation<None, ScanResult>;
  get_cli_stats: Operation<None, StatsResult>;
  get_usage_breakdown: Operation<{ groupBy?: string | null }, UsageBreakdownResponse>;
  get_settings: Operation<None, AppSettings>;
  save_settings: Operation<{ newSettings: AppSettings }, null>;
  proxy_status: Operation<None, ProxySettings>;
  set_proxy_port: Operation<{ port: number }, null>;
  reveal_in_finder: Operation<{ path: string }, null>;
  set_update_available: Operation<{ version: string | null }, null>;
}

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
