// The first-time set-up: connect any of the nine AI tools to the gateway
// with one press each, then continue to the main layout.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowRight, Check, CheckCircle, Copy, Rocket, XCircle } from "@phosphor-icons/react";
import { useClientChange, useRunAudit } from "../bridge/hooks";
import { latestScanQuery } from "../bridge/queries";
import { KNOWN_CLIENTS, type KnownClient } from "../clients";
import { Button, Live, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import { ErrorText, failureText } from "./common";
import { configuredCount, countText, rowState, type RowState } from "./onboarding";

const KNOWN_IDS = KNOWN_CLIENTS.map((c) => c.id);

// How long a row shows "Done" before its badge.
export const DONE_MS = 700;

const ROW_COLOURS: Record<RowState, [string, string]> = {
  just_finished: ["var(--green3)", "var(--green7)"],
  configured: ["var(--green2)", "var(--green6)"],
  pending: ["var(--blue2)", "var(--blue6)"],
  error: ["var(--red2)", "var(--red6)"],
  idle: ["transparent", "var(--borderColor)"],
};

function StateIcon({ state }: { state: RowState }) {
  switch (state) {
    case "configured":
    case "just_finished":
      return <CheckCircle size={14} weight="fill" color="var(--success)" />;
    case "pending":
      return <Spinner color="$blue10" />;
    case "error":
      return <XCircle size={14} weight="fill" color="var(--error)" />;
    default:
      return <XCircle size={14} color="var(--color7)" />;
  }
}

interface RowProps {
  client: KnownClient;
  state: RowState;
  error: string;
  disabled: boolean;
  onConfigure: (id: string) => void;
}

export function OnboardingClientRow({ client, state, error, disabled, onConfigure }: RowProps) {
  const [background, border] = ROW_COLOURS[state];
  let right;
  switch (state) {
    case "just_finished":
      right = (
        <XStack style={{ gap: sp("$1.5"), alignItems: "center", padding: `${sp("$1.5")} ${sp("$2.5")}`, borderRadius: 6, background: "var(--green4)" }}>
          <Check size={11} weight="bold" color="var(--green11)" />
          <Text size={13} weight="600" color="$green11">Done</Text>
        </XStack>
      );
      break;
    case "configured":
      right = <StatusBadge label="Configured" variant="success" />;
      break;
    case "pending":
      right = (
        <XStack style={{ gap: sp("$2"), padding: `0 ${sp("$2.5")}` }}>
          <Text size={13} weight="500" color="$blue11">Configuring…</Text>
        </XStack>
      );
      break;
    default:
      right = (
        <Button
          size="$2"
          theme={state === "error" ? "red" : "blue"}
          icon={<Copy size={11} />}
          disabled={disabled}
          onPress={() => onConfigure(client.id)}
          testID={`onboarding-configure-${client.id}`}
        >
          {state === "error" ? "Retry" : "Configure"}
        </Button>
      );
  }
  return (
    <XStack
      testID={`onboarding-row-${client.id}`}
      style={{
        padding: `${sp("$2")} ${sp("$2.5")}`,
        border: `1px solid ${border}`,
        background,
        borderRadius: rad("$2"),
        alignItems: "center",
        justifyContent: "space-between",
        transition: "background-color 180ms ease, border-color 180ms ease",
      }}
    >
      <XStack flex={1} style={{ gap: sp("$2.5"), alignItems: "center" }}>
        <StateIcon state={state} />
        <YStack flex={1}>
          <Text size={15} weight="500" color="$color12">{client.name}</Text>
          {state !== "error" && (
            <div style={{ minWidth: 0 }}>
              <Text size={12} color="$color9" numberOfLines={1} testID={`onboarding-line-${client.id}`}>
                {client.description}
              </Text>
            </div>
          )}
          <Live alert>{state === "error" && <ErrorText text={error} size={12} testID={`onboarding-line-${client.id}`} />}</Live>
        </YStack>
      </XStack>
      {right}
    </XStack>
  );
}

// onConfigureStart is called as a client's configuration begins; onComplete
// ends the screen.
export function OnboardingScreen({ onConfigureStart, onComplete }: { onConfigureStart?: () => void; onComplete: () => void }) {
  const query = useQuery(latestScanQuery);
  // The row completes whatever the follow-up audit does.
  const configure = useClientChange("configure_client");
  const firstAudit = useRunAudit();

  const [configuredHere, setConfiguredHere] = useState<ReadonlySet<string>>(() => new Set());
  const [pending, setPending] = useState<string | null>(null);
  const [justFinished, setJustFinished] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<ReadonlyMap<string, string>>(() => new Map());
  // The press handler's gate: set at the press itself, before any redraw.
  const pendingRef = useRef<string | null>(null);
  const auditRequested = useRef(false);
  const timers = useRef<number[]>([]);

  const scan = query.data;
  const noScan = scan === null || scan === undefined;

  useEffect(() => {
    if (!auditRequested.current && !query.isLoading && noScan) {
      auditRequested.current = true;
      firstAudit.mutate({});
    }
  });

  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const onConfigure = useCallback(
    (c: string) => {
      if (pendingRef.current !== null) return;
      pendingRef.current = c;
      onConfigureStart?.();
      setPending(c);
      setRowErrors((m) => {
        const next = new Map(m);
        next.delete(c);
        return next;
      });
      configure.mutate(
        { client: c },
        {
          onSuccess: () => {
            pendingRef.current = null;
            setPending(null);
            setConfiguredHere((s) => new Set(s).add(c));
            setJustFinished(c);
            timers.current.push(window.setTimeout(() => setJustFinished((cur) => (cur === c ? null : cur)), DONE_MS));
          },
          onError: (e) => {
            pendingRef.current = null;
            setPending(null);
            setRowErrors((m) => new Map(m).set(c, failureText(e)));
          },
        },
      );
    },
    [configure, onConfigureStart],
  );

  // The list waits for the first audit when there is no scan, also in the
  // drawing before that audit has started.
  const checking = query.isLoading || (noScan && (firstAudit.isPending || !auditRequested.current));
  const state = { configuredHere, pending, justFinished, rowErrors };
  const count = configuredCount(KNOWN_IDS, scan, configuredHere);

  return (
    <YStack style={{ flex: "1 1 0", minHeight: 0, padding: sp("$5"), gap: sp("$4") }} testID="onboarding-screen">
      <YStack style={{ gap: sp("$1.5"), alignItems: "center" }}>
        <XStack style={{ width: 48, height: 48, borderRadius: 12, background: "var(--color4)", alignItems: "center", justifyContent: "center" }}>
          <Rocket size={24} weight="duotone" color="var(--accentColor)" />
        </XStack>
        <Text size={20} weight="700" color="$color12" style={{ textAlign: "center" }}>Set up your first MCP client</Text>
        <Text size={14} color="$color9" style={{ textAlign: "center", maxWidth: 380 }}>
          Choose which AI tools to connect to your Orvane gateway. You can always add more later from the Config page.
        </Text>
      </YStack>
      {checking ? (
        <YStack style={{ padding: sp("$5"), alignItems: "center", gap: sp("$1.5") }} testID="onboarding-checking">
          <Spinner color="$color9" />
          <Text size={13} color="$color9">Checking which clients are already configured…</Text>
        </YStack>
      ) : (
        <YStack style={{ flex: "1 1 0", minHeight: 0, gap: sp("$2"), overflowY: "auto" }} testID="onboarding-list">
          {KNOWN_CLIENTS.map((c) => (
            <OnboardingClientRow
              key={c.id}
              client={c}
              state={rowState(c.id, scan, state)}
              error={rowErrors.get(c.id) ?? ""}
              disabled={pending !== null}
              onConfigure={onConfigure}
            />
          ))}
        </YStack>
      )}
      <XStack style={{ justifyContent: "space-between", alignItems: "center" }}>
        <Text size={13} color="$color9" testID="onboarding-count">{countText(count)}</Text>
        <Button size="$3" theme="blue" iconAfter={<ArrowRight size={14} />} onPress={onComplete} testID="onboarding-continue">
          {count > 0 ? "Continue" : "Skip for now"}
        </Button>
      </XStack>
    </YStack>
  );
}
