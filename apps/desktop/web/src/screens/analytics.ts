// The rules that turn the Analytics screen's records into rows and texts.
import type { StatsEvent, UsageBreakdownItem, UsageBreakdownResponse } from "../records";

export const HISTORY_ROWS = 10;
export const ACTIVITY_ROWS = 15;

// A copy of the items, most invocations first; equal counts keep the
// reply's order.
export function invocationRows(reply: UsageBreakdownResponse | undefined): UsageBreakdownItem[] {
  return [...(reply?.items ?? [])].sort((a, b) => b.invocations - a.invocations);
}

// The name shown for a usage item, and the base of its row's key.
export const usageName = (item: UsageBreakdownItem) => item.name || item.id;
export const usageRowId = (item: UsageBreakdownItem) => item.id || item.name;

// The locale's forms, as toLocaleString, toLocaleString of a date and
// toLocaleTimeString give them; the formats are made once, not per cell.
const numberFormat = new Intl.NumberFormat();
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric",
});
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });

// A count with the locale's digit grouping.
export const grouped = (n: number) => numberFormat.format(n);
// An RFC 3339 instant as local date and time, or as local time of day; a
// text that is no instant is shown as it is.
function local(format: Intl.DateTimeFormat, ts: string): string {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? ts : format.format(d);
}
export const localDateTime = (ts: string) => local(dateTimeFormat, ts);
export const localTime = (ts: string) => local(timeFormat, ts);
export const percent = (n: number) => `${Math.round(n)}%`;
export const millis = (n: number) => `${Math.round(n)} ms`;

// An event's description: a fixed part and the name it is about, which is
// drawn apart so that its direction stays its own. Both are empty for a type
// the screen does not know.
export interface EventDescription {
  prefix: string;
  subject: string;
}

export function eventDescription(e: Pick<StatsEvent, "event_type" | "client" | "server_name">): EventDescription {
  switch (e.event_type) {
    case "scan":
      return { prefix: "Audit scan completed", subject: "" };
    case "config_change":
      return { prefix: "Config changed: ", subject: e.client || "unknown" };
    case "server_added":
      return { prefix: "Server added: ", subject: e.server_name };
    case "server_removed":
      return { prefix: "Server removed: ", subject: e.server_name };
    default:
      return { prefix: "", subject: "" };
  }
}
