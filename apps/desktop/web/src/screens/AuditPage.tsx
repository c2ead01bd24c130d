// The Audit screen: the latest scan as the shell holds it, per client and
// per server, with Claude Code's plugins and skills.
import { useState } from "react";
import { CaretDown, CaretRight, Eye, Play, PuzzlePiece, ShieldCheck, Sparkle, Warning } from "@phosphor-icons/react";
import { useAuditUpdates, useInvokeMutation, useInvokeQuery } from "../bridge/hooks";
import { QUERY_KEYS } from "../bridge/keys";
import { Button, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import type { ClientScanResult, DiscoveredExtension, ScanResult } from "../records";
import "./screens.css";

const boxStyle = { border: "1px solid var(--borderColor)", borderRadius: rad("$2"), overflow: "hidden" } as const;
const rowStyle = {
  borderTop: "1px solid var(--borderColor)",
  padding: `${sp("$2")} ${sp("$2.5")} ${sp("$2")} ${sp("$6")}`,
  gap: sp("$2.5"),
  alignItems: "center",
} as const;
const headerStyle = { padding: sp("$2.5"), gap: sp("$2.5"), alignItems: "center" } as const;

function Caret({ expanded }: { expanded: boolean }) {
  return expanded ? <CaretDown size={12} color="var(--color9)" /> : <CaretRight size={12} color="var(--color9)" />;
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
          {client.servers.map((s, i) => (
            <XStack key={i} style={rowStyle} testID="server-row">
              {s.orvane_managed ? (
                <ShieldCheck size={13} weight="fill" color="var(--success)" />
              ) : (
                <Warning size={13} weight="fill" color="var(--warning)" />
              )}
              <Text size={14} weight="500" color="$color12" numberOfLines={1} style={{ width: 140, flexShrink: 0 }}>{s.name}</Text>
              <Text size={12} mono color="$color9" numberOfLines={1} style={{ flex: 1 }}>{s.endpoint || s.transport}</Text>
              {s.orvane_managed ? <StatusBadge label="Managed" variant="success" /> : <StatusBadge label="External" variant="warning" />}
            </XStack>
          ))}
          {client.parse_error && (
            <XStack style={rowStyle}>
              <Text size={13} mono color="$error">{client.parse_error}</Text>
            </XStack>
          )}
        </>
      )}
    </YStack>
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
          <XStack key={i} style={rowStyle} testID="extension-row">
            {plugin ? (
              <PuzzlePiece size={13} weight="fill" color="var(--blue10)" />
            ) : (
              <Sparkle size={13} weight="fill" color="var(--purple10)" />
            )}
            <Text size={14} weight="500" color="$color12" numberOfLines={1} style={{ width: 180, flexShrink: 0 }}>{e.name}</Text>
            <Text size={12} mono color="$color9" numberOfLines={1} style={{ flex: 1 }}>{plugin ? pluginDetail(e) : e.detail}</Text>
            {plugin && (e.enabled ? <StatusBadge label="Enabled" variant="success" /> : <StatusBadge label="Disabled" variant="neutral" />)}
          </XStack>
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
