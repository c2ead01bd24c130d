// The Audit screen: the latest scan as the shell holds it, per client and
// per server, with Claude Code's plugins and skills.
import { memo, useState, type ReactNode } from "react";
import { CaretDown, CaretRight, Eye, Play, PuzzlePiece, ShieldCheck, Sparkle, Warning } from "@phosphor-icons/react";
import { useQuery } from "@tanstack/react-query";
import { useRunAudit } from "../bridge/hooks";
import { latestScanQuery } from "../bridge/queries";
import { Button, Pressable, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import type { ClientScanResult, DiscoveredExtension, DiscoveredServer } from "../records";
import { installIconMasks } from "../kit/iconMask";
import { BODY_FONT, MONO_FONT, drawable } from "../kit/drawable";
import { useNearView } from "../kit/nearView";
import { ErrorText } from "./common";
import "./screens.css";

const boxStyle = { border: "1px solid var(--borderColor)", borderRadius: rad("$2"), overflow: "hidden" } as const;
const headerStyle = { padding: sp("$2.5"), gap: sp("$2.5"), alignItems: "center" } as const;

function Caret({ expanded }: { expanded: boolean }) {
  return expanded ? <CaretDown size={12} color="var(--color9)" /> : <CaretRight size={12} color="var(--color9)" />;
}

// One server of a card. Rows are drawn by the hundred, so they are plain
// elements with the screen's classes.
// Drawn once, when the script starts: outside any rendering.
const { classes: ROW_ICONS, images: rowIcons } = installIconMasks("audit-icons", 13, {
  managed: [<ShieldCheck weight="fill" />, "var(--success)"],
  external: [<Warning weight="fill" />, "var(--warning)"],
  plugin: [<PuzzlePiece weight="fill" />, "var(--blue10)"],
  skill: [<Sparkle weight="fill" />, "var(--purple10)"],
});

// The screen's module is in once its fonts and the rows' icons are, so
// that the screen's first frame is its finished one.
await drawable({ families: [BODY_FONT, MONO_FONT], images: rowIcons });

// A text of a row on one line, cut short with its whole value as its
// tooltip.
function Cut({ className, text }: { className: string; text: string }) {
  return <span className={`k-text one-line ${className}`} title={text}>{text}</span>;
}

// The scheme, host and port of an address, and what follows them.
const ORIGIN = /^([a-z][a-z0-9+.-]*:\/\/[^/?#\s]+)(.*)$/is;

// A server's endpoint: an address is cut in its path, so that its host and
// port stay in view (which tell the gateway from any other server); a
// command is cut at its end.
function Endpoint({ text }: { text: string }) {
  const parts = ORIGIN.exec(text);
  if (!parts) return <Cut className="row-detail" text={text} />;
  return (
    <span className="row-detail endpoint" title={text}>
      <span className="origin">{parts[1]}</span>
      {parts[2] !== "" && <span className="k-text one-line">{parts[2]}</span>}
    </span>
  );
}

const ServerRow = memo(function ServerRow({ server }: { server: DiscoveredServer }) {
  return (
    <div className="audit-row" data-testid="server-row">
      <span className={server.orvane_managed ? ROW_ICONS.managed : ROW_ICONS.external} />
      <Cut className="row-name" text={server.name} />
      <Endpoint text={server.endpoint || server.transport} />
      {server.orvane_managed ? <StatusBadge label="Managed" variant="success" /> : <StatusBadge label="External" variant="warning" />}
    </div>
  );
});

// A card's rows are made in chunks, each once it comes near the visible
// part of the screen; until then a block of its height stands in for it, so
// a scan of hundreds of servers draws what is seen at once.
const NEAR_PX = 600;
const ROW_PX = 37;
const CHUNK_ROWS = 20;

function chunks<T>(items: T[]): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += CHUNK_ROWS) out.push(items.slice(i, i + CHUNK_ROWS));
  return out;
}

// Rows made chunk by chunk as they come near the view; row(item, index)
// draws one row of the given item.
function LazyRows<T>({ items, row }: { items: T[]; row: (item: T, index: number) => ReactNode }) {
  return (
    <>
      {chunks(items).map((part, c) => (
        <RowChunk key={c} items={part} first={c * CHUNK_ROWS} row={row} />
      ))}
    </>
  );
}

function RowChunk<T>({ items, first, row }: { items: T[]; first: number; row: (item: T, index: number) => ReactNode }) {
  const { ref, near } = useNearView(NEAR_PX);
  if (!near) return <div ref={ref} data-testid="rows-pending" style={{ height: items.length * ROW_PX, flexShrink: 0 }} />;
  return <>{items.map((item, i) => row(item, first + i))}</>;
}

export function ClientCard({ client }: { client: ClientScanResult }) {
  const [expanded, setExpanded] = useState(true);
  const managed = client.servers.filter((s) => s.orvane_managed).length;
  const external = client.servers.length - managed;
  let badges;
  if (client.parse_error) badges = <StatusBadge label="Parse error" variant="error" />;
  else if (client.servers.length === 0) badges = <StatusBadge label="No MCP servers" variant="neutral" />;
  else
    badges = (
      <>
        {managed > 0 && <StatusBadge label={`${managed} via Orvane`} variant="success" />}
        {external > 0 && <StatusBadge label={`${external} external`} variant="warning" />}
      </>
    );
  return (
    <YStack style={boxStyle} testID={`client-card-${client.client}`}>
      <Pressable className="card-header k-ring-in" style={headerStyle} expanded={expanded} onPress={() => setExpanded(!expanded)}>
        <Caret expanded={expanded} />
        <YStack flex={1} style={{ gap: sp("$1") }}>
          <Text size={15} weight="600" color="$color12">{client.client}</Text>
          <Text size={12} mono color="$textTertiary" numberOfLines={1}>{client.config_path}</Text>
        </YStack>
        <XStack style={{ gap: sp("$2") }}>{badges}</XStack>
      </Pressable>
      {expanded && (
        <>
          <LazyRows items={client.servers} row={(s, i) => <ServerRow key={i} server={s} />} />
          {client.parse_error && (
            <div className="audit-row">
              <ErrorText text={client.parse_error} size={13} mono />
            </div>
          )}
        </>
      )}
    </YStack>
  );
}

function pluginDetail(e: DiscoveredExtension): string {
  return [e.version, e.marketplace].filter(Boolean).join(" · ");
}

const ExtensionRow = memo(function ExtensionRow({ item, plugin }: { item: DiscoveredExtension; plugin: boolean }) {
  return (
    <div className="audit-row" data-testid="extension-row">
      <span className={plugin ? ROW_ICONS.plugin : ROW_ICONS.skill} />
      <Cut className="row-name ext" text={item.name} />
      <Cut className="row-detail" text={plugin ? pluginDetail(item) : item.detail} />
      {plugin && (item.enabled ? <StatusBadge label="Enabled" variant="success" /> : <StatusBadge label="Disabled" variant="neutral" />)}
    </div>
  );
});

export function ExtensionGroup({ title, items }: { title: string; items: DiscoveredExtension[] }) {
  const [expanded, setExpanded] = useState(true);
  if (items.length === 0) return null;
  const plugin = items[0].type === "plugin";
  return (
    <YStack style={boxStyle} testID={plugin ? "plugin-group" : "skill-group"}>
      <Pressable className="card-header k-ring-in" style={headerStyle} expanded={expanded} onPress={() => setExpanded(!expanded)}>
        <Caret expanded={expanded} />
        <Text size={15} weight="600" color="$color12" style={{ flex: 1 }}>{title}</Text>
        <StatusBadge label={`${items.length}`} variant="neutral" />
      </Pressable>
      {expanded && <LazyRows items={items} row={(e, i) => <ExtensionRow key={i} item={e} plugin={plugin} />} />}
    </YStack>
  );
}

// Keys that tell cards apart by client key, also when a key repeats.
function cardKeys(clients: ClientScanResult[]): string[] {
  const seen = new Map<string, number>();
  return clients.map((c) => {
    const n = seen.get(c.client) ?? 0;
    seen.set(c.client, n + 1);
    return n === 0 ? c.client : `${c.client}#${n}`;
  });
}

export function AuditPage() {
  const query = useQuery(latestScanQuery);
  const run = useRunAudit();
  const scan = query.data ?? null;

  const shown = scan ? scan.clients.filter((c) => c.exists) : [];
  const servers = shown.flatMap((c) => c.servers);
  const managed = servers.filter((s) => s.orvane_managed).length;
  const external = servers.length - managed;
  const plugins = scan ? scan.extensions.filter((e) => e.type === "plugin") : [];
  const skills = scan ? scan.extensions.filter((e) => e.type === "skill") : [];
  const watched = scan ? scan.summary.total_clients : 0;
  const keys = cardKeys(shown);

  let body;
  if (query.data === undefined && query.isFetching) {
    body = (
      <YStack style={{ padding: sp("$5"), alignItems: "center" }} testID="audit-loading">
        <Spinner color="$color9" />
        <Text size={13} color="$color9" style={{ marginTop: sp("$1.5") }}>Running initial scan...</Text>
      </YStack>
    );
  } else if (shown.length === 0) {
    body = (
      <YStack style={{ border: "1px solid var(--borderColor)", borderRadius: rad("$2"), padding: sp("$5"), alignItems: "center" }} testID="audit-empty">
        <Text size={15} color="$color9">No configured MCP clients detected.</Text>
        <Text size={13} color="$textTertiary" style={{ marginTop: sp("$1") }}>Configure a client from the Config page to get started.</Text>
      </YStack>
    );
  } else {
    body = (
      <YStack style={{ gap: sp("$2.5") }} testID="audit-results">
        {shown.map((c, i) => (
          <ClientCard key={keys[i]} client={c} />
        ))}
        <ExtensionGroup title="Claude Code Plugins" items={plugins} />
        <ExtensionGroup title="Claude Code Skills" items={skills} />
      </YStack>
    );
  }

  return (
    <YStack style={{ gap: sp("$4") }} testID="audit-page">
      <YStack style={{ gap: sp("$1") }}>
        <Text size={20} weight="700" color="$color12">Audit</Text>
        <XStack style={{ gap: sp("$2.5"), alignItems: "center" }}>
          <XStack style={{ gap: sp("$1.5"), alignItems: "center" }}>
            <Eye size={12} color="var(--success)" />
            <Text size={13} color="$success" testID="watching">{`Watching ${watched} clients`}</Text>
          </XStack>
          {scan && scan.timestamp && (
            <Text size={12} color="$textTertiary" testID="last-scan">{`Last scan: ${new Date(scan.timestamp).toLocaleTimeString()}`}</Text>
          )}
        </XStack>
      </YStack>
      <XStack style={{ gap: sp("$2.5"), alignItems: "center" }}>
        <Button
          size="$2"
          theme="blue"
          disabled={run.isPending}
          icon={run.isPending ? <Spinner color="$color9" /> : <Play size={12} />}
          onPress={() => run.mutate({})}
          testID="run-audit"
        >
          {run.isPending ? "Scanning..." : "Run Audit"}
        </Button>
        <XStack flex={1} style={{ gap: sp("$2"), flexWrap: "wrap", minWidth: 0, flexBasis: 0 }} testID="audit-badges">
          <StatusBadge label={`${managed} via Orvane`} variant="success" />
          {external > 0 && <StatusBadge label={`${external} external`} variant="warning" />}
          {plugins.length > 0 && <StatusBadge label={`${plugins.length} plugins`} variant="neutral" />}
          {skills.length > 0 && <StatusBadge label={`${skills.length} skills`} variant="neutral" />}
        </XStack>
      </XStack>
      {body}
    </YStack>
  );
}
