// The Analytics screen: the organisation's usage figures per MCP server
// beside the local audit statistics, history and activity.
import { useEffect, useMemo, useState } from "react";
import type { ColumnDef } from "@tanstack/react-table";
import { ArrowsClockwise, ClockCounterClockwise, ShieldCheck, Warning, type Icon } from "@phosphor-icons/react";
import { useQuery } from "@tanstack/react-query";
import { cliStatsQuery, usageBreakdownQuery } from "../bridge/queries";
import { Button, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { DataTable, type ColumnMeta } from "../components/DataTable";
import { useNearView } from "../kit/nearView";
import { ErrorText, distinctKeys, failureText, rowIds } from "./common";
import {
  ACTIVITY_ROWS,
  HISTORY_ROWS,
  eventDescription,
  grouped,
  invocationRows,
  localDateTime,
  localTime,
  millis,
  percent,
  usageName,
  usageRowId,
} from "./analytics";
import type { StatsEvent, StatsScanRow, StatsSummary, UsageBreakdownItem } from "../records";

const right = (width: number): ColumnMeta => ({ width, align: "right" });
const mono13 = { size: 13, mono: true } as const;

// A count that is drawn as a dash when there is none.
function Count({ n, color }: { n: number; color: string }) {
  return n > 0 ? <Text {...mono13} color={color}>{grouped(n)}</Text> : <Text {...mono13} color="$textTertiary">—</Text>;
}

export const INVOCATION_COLUMNS: ColumnDef<UsageBreakdownItem, any>[] = [ // eslint-disable-line @typescript-eslint/no-explicit-any
  {
    id: "name",
    accessorFn: usageName,
    header: "MCP",
    cell: (c) => <Text size={13} color="$color12" numberOfLines={1} style={{ unicodeBidi: "isolate" }}>{c.getValue() as string}</Text>,
  },
  {
    id: "invocations",
    accessorKey: "invocations",
    header: "Calls",
    meta: right(64),
    cell: (c) => <Text {...mono13} weight="600" color="$color12">{grouped(c.getValue() as number)}</Text>,
  },
  {
    id: "successRate",
    accessorKey: "successRate",
    header: "Success",
    meta: right(72),
    cell: (c) => <Text {...mono13} color="$color11">{percent(c.getValue() as number)}</Text>,
  },
  { id: "deniedCount", accessorKey: "deniedCount", header: "Denied", meta: right(64), cell: (c) => <Count n={c.getValue() as number} color="$warning" /> },
  { id: "errorCount", accessorKey: "errorCount", header: "Failed", meta: right(64), cell: (c) => <Count n={c.getValue() as number} color="$error" /> },
  {
    id: "avgLatencyMs",
    accessorKey: "avgLatencyMs",
    header: "Latency",
    meta: right(72),
    cell: (c) => <Text {...mono13} color="$color9">{millis(c.getValue() as number)}</Text>,
  },
];

export const SCAN_HISTORY_COLUMNS: ColumnDef<StatsScanRow, any>[] = [ // eslint-disable-line @typescript-eslint/no-explicit-any
  {
    id: "timestamp",
    accessorKey: "timestamp",
    header: "Time",
    cell: (c) => <Text {...mono13} color="$color9" numberOfLines={1}>{localDateTime(c.getValue() as string)}</Text>,
  },
  // The counts take the room of their headers, so that at the window's own
  // size the time keeps its time of day.
  { id: "total_servers", accessorKey: "total_servers", header: "Servers", meta: right(72), cell: (c) => <Text {...mono13} color="$color11">{String(c.getValue())}</Text> },
  { id: "approved_servers", accessorKey: "approved_servers", header: "Approved", meta: right(82), cell: (c) => <Text {...mono13} color="$success">{String(c.getValue())}</Text> },
  {
    id: "unknown_servers",
    accessorKey: "unknown_servers",
    header: "Unknown",
    meta: right(82),
    cell: (c) => <Text {...mono13} color={(c.getValue() as number) > 0 ? "$warning" : "$color9"}>{String(c.getValue())}</Text>,
  },
];

const TILES: readonly { label: string; field: keyof StatsSummary; icon: Icon }[] = [
  { label: "Scans Today", field: "scans_today", icon: ShieldCheck },
  { label: "This Week", field: "scans_this_week", icon: ClockCounterClockwise },
  { label: "Total Scans", field: "total_scans", icon: ShieldCheck },
  { label: "Config Changes", field: "config_changes", icon: Warning },
];

export function StatTile({ label, value, icon: TileIcon }: { label: string; value: number; icon: Icon }) {
  return (
    <YStack
      flex={1}
      style={{ minWidth: 120, padding: sp("$2.5"), border: "1px solid var(--borderColor)", borderRadius: rad("$2"), gap: sp("$1") }}
      testID="stat-tile"
    >
      <XStack style={{ gap: sp("$1.5"), alignItems: "center" }}>
        <TileIcon size={11} color="var(--color9)" />
        <Text size={13} weight="500" color="$color9">{label}</Text>
      </XStack>
      <Text size={24} weight="700" color="$color12" mono>{String(value)}</Text>
    </YStack>
  );
}

const box = { border: "1px solid var(--borderColor)", borderRadius: rad("$2") } as const;

function ActivityRow({ event, last }: { event: StatsEvent; last: boolean }) {
  const { prefix, subject } = eventDescription(event);
  return (
    <XStack
      style={{
        padding: `${sp("$2")} ${sp("$2.5")}`,
        gap: sp("$2.5"),
        alignItems: "center",
        borderBottom: last ? undefined : "1px solid var(--borderColor)",
      }}
      testID="activity-row"
    >
      <Text size={12} mono color="$textTertiary" numberOfLines={1} style={{ width: 96, flexShrink: 0 }}>
        {localTime(event.timestamp)}
      </Text>
      <div title={prefix + subject} style={{ flex: "1 1 0", minWidth: 0 }}>
        <Text size={13} color="$color11" numberOfLines={1} testID="activity-description">
          {prefix}
          {subject && <bdi>{subject}</bdi>}
        </Text>
      </div>
    </XStack>
  );
}

// The invocations table draws its first FIRST_ROWS rows at once, about a
// screenful; an empty block of about the remaining rows' height stands below
// it, and each time it comes within NEAR_ROWS_PX of the visible part of the
// screen the table draws twice as many rows, so a thousand rows draw their
// first screenful at once.
const FIRST_ROWS = 24;
const ROW_PX = 34;
const NEAR_ROWS_PX = 100;

function MoreRows({ rows, onNear }: { rows: number; onNear: () => void }) {
  const { ref, near } = useNearView(NEAR_ROWS_PX);
  useEffect(() => {
    if (near) onNear();
  }, [near]); // eslint-disable-line react-hooks/exhaustive-deps
  return <div ref={ref} data-testid="rows-pending" style={{ height: rows * ROW_PX, flexShrink: 0 }} />;
}

export function AnalyticsPage() {
  const stats = useQuery(cliStatsQuery);
  const usage = useQuery(usageBreakdownQuery);

  const rows = useMemo(() => invocationRows(usage.data), [usage.data]);
  const rowId = useMemo(() => rowIds(rows, usageRowId), [rows]);
  const [drawnRows, setDrawnRows] = useState(FIRST_ROWS);
  const shownRows = rows.length > drawnRows ? rows.slice(0, drawnRows) : rows;
  const summary = stats.data?.summary;
  const history = stats.data?.history.slice(0, HISTORY_ROWS) ?? [];
  const events = stats.data?.events.slice(0, ACTIVITY_ROWS) ?? [];
  const eventKeys = distinctKeys(events, (e) => String(e.id));

  let usageBody;
  if (usage.isLoading) {
    usageBody = (
      <XStack style={{ padding: sp("$4"), justifyContent: "center" }} testID="invocations-loading">
        <Spinner color="$color9" />
      </XStack>
    );
  } else if (usage.isError) {
    usageBody = <Text size={13} color="$color9" testID="invocations-error">Couldn't load invocations — sign in with quillet to see them.</Text>;
  } else if (rows.length === 0) {
    usageBody = (
      <Text size={13} color="$color9" testID="invocations-empty">
        No invocations recorded yet. Once an agent calls a tool through Orvane, it shows here.
      </Text>
    );
  } else {
    usageBody = (
      <>
        <DataTable columns={INVOCATION_COLUMNS} data={shownRows} getRowId={rowId} label="Invocations by MCP" testID="invocations-table" />
        {rows.length > drawnRows && <MoreRows key={drawnRows} rows={rows.length - drawnRows} onNear={() => setDrawnRows(drawnRows * 2)} />}
      </>
    );
  }

  // The local statistics: while they load a spinner, when their answer
  // fails its error in their place (never counts of 0 or an empty history
  // that the failure would look like), else the tiles, the scan history
  // and the activity.
  let statsBody;
  if (stats.isLoading) {
    statsBody = (
      <XStack style={{ padding: sp("$5"), justifyContent: "center" }} testID="tiles-loading">
        <Spinner color="$color9" />
      </XStack>
    );
  } else if (stats.isError) {
    statsBody = (
      <YStack style={{ ...box, padding: sp("$4"), gap: sp("$1") }} testID="stats-error">
        <Text size={14} color="$color9">Couldn't load the local audit statistics.</Text>
        <ErrorText text={failureText(stats.error)} size={12} mono testID="stats-error-text" />
      </YStack>
    );
  } else {
    statsBody = (
      <>
        <XStack style={{ gap: sp("$2.5"), flexWrap: "wrap" }} testID="stat-tiles">
          {TILES.map((t) => (
            <StatTile key={t.field} label={t.label} value={summary?.[t.field] ?? 0} icon={t.icon} />
          ))}
        </XStack>

        {history.length > 0 && (
          <YStack style={{ gap: sp("$1.5") }} testID="scan-history">
            <Text size={15} weight="600" color="$color12">Scan History</Text>
            <DataTable columns={SCAN_HISTORY_COLUMNS} data={history} getRowId={rowIds(history, (s) => String(s.id))} label="Scan History" />
          </YStack>
        )}

        <YStack style={{ gap: sp("$1.5") }}>
          <Text size={15} weight="600" color="$color12">Recent Activity</Text>
          {events.length === 0 ? (
            <YStack style={{ ...box, padding: sp("$4"), alignItems: "center" }} testID="activity-empty">
              <Text size={15} color="$color9">No audit events yet.</Text>
              <Text size={13} color="$textTertiary">Run an audit to start tracking activity.</Text>
            </YStack>
          ) : (
            <YStack style={{ ...box, overflow: "hidden" }} testID="activity">
              {events.map((e, i) => (
                <ActivityRow key={eventKeys[i]} event={e} last={i === events.length - 1} />
              ))}
            </YStack>
          )}
        </YStack>
      </>
    );
  }

  return (
    <YStack style={{ gap: sp("$4") }} testID="analytics-page">
      <YStack style={{ gap: sp("$1") }}>
        <Text size={20} weight="700" color="$color12">Analytics</Text>
        <Text size={13} color="$color9">Local audit activity from quillet.</Text>
      </YStack>

      <YStack style={{ gap: sp("$1.5") }}>
        <XStack style={{ justifyContent: "space-between", alignItems: "center" }}>
          <YStack style={{ gap: sp("$1") }}>
            <Text size={15} weight="600" color="$color12">Invocations by MCP</Text>
            <Text size={12} color="$color9">Calls routed through Orvane</Text>
          </YStack>
          <Button
            size="$2"
            variant="chromeless"
            icon={usage.isFetching ? <Spinner color="$color9" /> : <ArrowsClockwise size={14} />}
            disabled={usage.isFetching}
            onPress={() => void usage.refetch()}
            testID="analytics-refresh"
          >
            Refresh
          </Button>
        </XStack>
        {usageBody}
      </YStack>

      {statsBody}
    </YStack>
  );
}
