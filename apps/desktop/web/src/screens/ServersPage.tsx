// The Servers screen: the organisation's MCP servers, which of them the
// user may use, and their tools. A failure that calls for a fresh sign-in
// offers one.
import { useEffect, useMemo, useState } from "react";
import { ArrowsClockwise, Plugs } from "@phosphor-icons/react";
import { invoke } from "../bridge/bridge";
import { useQuery } from "@tanstack/react-query";
import { useInvokeMutation } from "../bridge/hooks";
import { authStatusQuery, myServersQuery } from "../bridge/queries";
import { Button, Live, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { useNearView } from "../kit/nearView";
import { StatusBadge } from "../components/StatusBadge";
import { ErrorText, distinctKeys, failureText } from "./common";
import { ServerCard } from "./ServerCard";
import { needsSignInAgain, sortServers } from "./servers";
import type { MyServer } from "../records";

const box = {
  padding: sp("$5"),
  alignItems: "center",
  border: "1px solid var(--borderColor)",
  borderRadius: rad("$2"),
} as const;

function SignInAgainPanel({ signingOut, onSignOut }: { signingOut: boolean; onSignOut: () => void }) {
  return (
    <YStack style={{ ...box, gap: sp("$2") }} testID="servers-sign-in-again">
      <Text size={14} weight="600" color="$color12">Your Orvane session needs a fresh sign-in.</Text>
      <Text size={13} color="$color9">Sign out and back in to reconnect your MCP servers.</Text>
      <Button size="$3" theme="blue" disabled={signingOut} onPress={onSignOut} testID="servers-sign-in-again-button">
        {signingOut ? "Signing out…" : "Sign in again"}
      </Button>
    </YStack>
  );
}

// The list is drawn in parts of CHUNK cards: a part far from the visible
// part of the screen is an empty block of about its height until it comes
// near, so a thousand servers draw their first screenful at once.
const CHUNK = 25;
const CARD_PX = 74;

function CardChunk({ servers, keys, expanded, onToggle }: { servers: MyServer[]; keys: string[]; expanded: ReadonlySet<string>; onToggle: (key: string) => void }) {
  const { ref, near } = useNearView();
  if (!near) return <div ref={ref} data-testid="rows-pending" style={{ height: servers.length * CARD_PX - 10, flexShrink: 0 }} />;
  return (
    <>
      {servers.map((s, i) => (
        <ServerCard key={keys[i]} server={s} expanded={expanded.has(keys[i])} onToggle={() => onToggle(keys[i])} />
      ))}
    </>
  );
}

export function ServersPage() {
  const query = useQuery(myServersQuery);
  const signOut = useInvokeMutation("logout", { invalidateKeys: [authStatusQuery.queryKey] });
  const [syncing, setSyncing] = useState(false);

  const servers = useMemo(() => sortServers(query.data), [query.data]);
  const usable = servers.filter((s) => s.access === true).length;
  const withoutAccess = servers.length - usable;
  const busy = syncing || query.isRefetching;
  const keys = useMemo(() => distinctKeys(servers, (s) => String(s.id ?? "")), [servers]);
  // Expanded cards by key; a server that leaves the list drops its flag.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => {
    const present = new Set(keys);
    setExpanded((cur) => ([...cur].every((k) => present.has(k)) ? cur : new Set([...cur].filter((k) => present.has(k)))));
  }, [keys]);
  const toggle = (key: string) =>
    setExpanded((cur) => {
      const next = new Set(cur);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  // The configured clients first get the servers the user may use now;
  // a failed sync is only logged, and the list is reloaded either way.
  const refresh = async () => {
    setSyncing(true);
    try {
      try {
        await invoke("sync_configs");
      } catch (e) {
        console.warn("[servers] sync failed:", e);
      }
      await query.refetch();
    } finally {
      setSyncing(false);
    }
  };

  // A failure to load is announced as it comes, in a place that is there
  // before it.
  let failure;
  let body;
  if (query.isLoading) {
    body = (
      <YStack style={{ padding: sp("$5"), alignItems: "center" }} testID="servers-loading">
        <Spinner color="$color9" />
      </YStack>
    );
  } else if (query.isError) {
    const text = failureText(query.error);
    failure = needsSignInAgain(text) ? (
      <SignInAgainPanel signingOut={signOut.isPending} onSignOut={() => signOut.mutate({})} />
    ) : (
      <YStack style={{ ...box, gap: sp("$1") }} testID="servers-error">
        <Text size={14} color="$color9">Couldn't load your servers.</Text>
        <ErrorText text={text} size={12} mono testID="servers-error-text" />
      </YStack>
    );
  } else if (servers.length === 0) {
    body = (
      <YStack style={{ ...box, gap: sp("$1.5") }} testID="servers-empty">
        <Plugs size={20} color="var(--color9)" />
        <Text size={14} color="$color9">Your organization has no MCP servers yet.</Text>
        <Text size={13} color="$textTertiary">Add one from the Orvane dashboard, then press Refresh.</Text>
      </YStack>
    );
  } else {
    body = (
      <YStack style={{ gap: sp("$2.5") }} testID="servers-list">
        {Array.from({ length: Math.ceil(servers.length / CHUNK) }, (_, c) => (
          <CardChunk
            key={c}
            servers={servers.slice(c * CHUNK, (c + 1) * CHUNK)}
            keys={keys.slice(c * CHUNK, (c + 1) * CHUNK)}
            expanded={expanded}
            onToggle={toggle}
          />
        ))}
      </YStack>
    );
  }

  return (
    <YStack style={{ gap: sp("$4") }} testID="servers-page">
      <YStack style={{ gap: sp("$1") }}>
        <Text size={20} weight="700" color="$color12">Servers</Text>
        <Text size={13} color="$color9">Your organization's MCP servers. Your AI clients only get the ones you can use.</Text>
      </YStack>
      <XStack style={{ gap: sp("$2.5"), alignItems: "center" }}>
        <Button
          size="$2"
          icon={busy ? <Spinner color="$color9" /> : <ArrowsClockwise size={12} />}
          disabled={busy}
          onPress={() => void refresh()}
          testID="servers-refresh"
        >
          Refresh
        </Button>
        {servers.length > 0 && (
          <XStack style={{ gap: sp("$2"), flexWrap: "wrap", flex: "1 1 0", minWidth: 0 }} testID="servers-badges">
            <StatusBadge label={`${usable} you can use`} variant="success" />
            {withoutAccess > 0 && <StatusBadge label={`${withoutAccess} without access`} variant="neutral" />}
          </XStack>
        )}
      </XStack>
      <Live alert>{failure}</Live>
      {body}
    </YStack>
  );
}
