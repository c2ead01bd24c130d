// The Audit screen: the latest scan as the shell holds it, per client and
// per server, with Claude Code's plugins and skills.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { CaretDown, CaretRight, Eye, Play, PuzzlePiece, ShieldCheck, Sparkle, Warning } from "@phosphor-icons/react";
import { useAuditUpdates, useInvokeMutation, useInvokeQuery } from "../bridge/hooks";
import { QUERY_KEYS } from "../bridge/keys";
import { Button, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import type { ClientScanResult, DiscoveredExtension, DiscoveredServer, ScanResult } from "../records";
import { installIconMasks } from "../kit/iconMask";
import "./screens.css";

const boxStyle = { border: "1px solid var(--borderColor)", borderRadius: rad("$2"), overflow: "hidden" } as const;
const headerStyle = { padding: sp("$2.5"), gap: sp("$2.5"), alignItems: "center" } as const;

function Caret({ expanded }: { expanded: boolean }) {
  return expanded ? <CaretDown size={12} color="var(--color9)" /> : <CaretRight size={12} color="var(--color9)" />;
}

// One server of a card. Rows are drawn by the hundred, so they are plain
// elements with the screen's classes.
let rowIcons: Record<"managed" | "external" | "plugin" | "skill", string> | null = null;
function icons() {
  rowIcons ??= installIconMasks("audit-icons", 13, {
    managed: [<ShieldCheck weight="fill" />, "var(--success)"],
    external: [<Warning weight="fill" />, "var(--warning)"],
    plugin: [<PuzzlePiece weight="fill" />, "var(--blue10)"],
    skill: [<Sparkle weight="fill" />, "var(--purple10)"],
  });
  return rowIcons;
}

const ServerRow = memo(function ServerRow({ server }: { server: DiscoveredServer }) {
  return (
    <div className="audit-row" data-testid="server-row">
      <span className={server.orvane_managed ? icons().managed : icons().external} />
      <span className="k-text one-line row-name">{server.name}</span>
      <span className="k-text one-line row-detail">{server.endpoint || server.transport}</span>
      {server.orvane_managed ? <StatusBadge label="Managed" variant="success" /> : <StatusBadge label="External" variant="warning" />}
    </div>
  );
});

// The rows of a card are made once the card comes near the visible part of
// the screen; until then a block of their height stands in for them, so a
// scan of hundreds of servers draws what is seen at once.
const NEAR_PX = 800;
const ROW_PX = 37;

function useNearView() {
  const ref = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!near && el && el.getBoundingClientRect().top < window.innerHeight + NEAR_PX) setNear(true);
  }, [near]);
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return;
    if (typeof IntersectionObserver === "undefined") {
      setNear(true);
      return;
    }
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setNear(true);
    }, { rootMargin: `${NEAR_PX}px 0px` });
    io.observe(el);
    return () => io.disconnect();
  }, [near]);
  return { ref, near };
}

export function ClientCard({ client }: { client: ClientScanResult }) {
  const [expanded, setExpanded] = useState(true);
  const { ref, near } = useNearView();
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
    <div ref={ref} className="k-y" style={boxStyle} data-testid={`client-card-${client.client}`}>
      <XStack className="card-header" style={headerStyle} onClick={() => setExpanded(!expanded)}>
        <Caret expanded={expanded} />
        <YStack flex={1} style={{ gap: sp("$1") }}>
          <Text size={15} weight="600" color="$color12">{client.client}</Text>
          <Text size={12} mono color="$color8" numberOfLines={1}>{client.config_path}</Text>
        </YStack>
        <XStack style={{ gap: sp("$2") }}>{badges}</XStack>
      </XStack>
      {expanded && (
        <>
          {near ? (
            client.servers.map((s, i) => <ServerRow key={i} server={s} />)
          ) : (
            <div data-testid="rows-pending" style={{ height: client.servers.length * ROW_PX }} />
          )}
          {client.parse_error && (
            <div className="audit-row">
              <Text size={13} mono color="$error">{client.parse_error}</Text>
            </div>
          )}
        </>
      )}
    </div>
  );
}

function pluginDetail(e: DiscoveredExtension): string {
  return [e.version, e.marketplace].filter(Boolean).join(" · ");
}

export function ExtensionGroup({ title, items }: { title: string; items: DiscoveredExtension[] }) {
  const [expanded, setExpanded] = useState(true);
  if (items.length === 0) return null;
  const plugin = items[0].type === "plugin";
  return (
    <YStack style={boxStyle} testID={plugin ? "plugin-group" : "skill-group"}>
      <XStack className="card-header" style={headerStyle} onClick={() => setExpanded(!expanded)}>
        <Caret expanded={expanded} />
        <Text size={15} weight="600" color="$color12" style={{ flex: 1 }}>{title}</Text>
        <StatusBadge label={`${items.length}`} variant="neutral" />
      </XStack>
      {expanded &&
        items.map((e, i) => (
          <div key={i} className="audit-row" data-testid="extension-row">
            <span className={plugin ? icons().plugin : icons().skill} />
            <span className="k-text one-line row-name ext">{e.name}</span>
            <span className="k-text one-line row-detail">{plugin ? pluginDetail(e) : e.detail}</span>
            {plugin && (e.enabled ? <StatusBadge label="Enabled" variant="success" /> : <StatusBadge label="Disabled" variant="neutral" />)}
          </div>
        ))}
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
  useAuditUpdates();
  const query = useInvokeQuery<ScanResult | null>(QUERY_KEYS.latestScan, "get_latest_scan");
  const run = useInvokeMutation("run_audit_now", { invalidateKeys: [QUERY_KEYS.latestScan] });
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
        <Text size={13} color="$color8" style={{ marginTop: sp("$1") }}>Configure a client from the Config page to get started.</Text>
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
            <Text size={12} color="$color8" testID="last-scan">{`Last scan: ${new Date(scan.timestamp).toLocaleTimeString()}`}</Text>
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
