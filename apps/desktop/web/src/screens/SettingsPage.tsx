// The Settings screen: the desktop's three settings, the local proxy's
// port, the program's version with an update check through the sidebar's
// update client, and a configuration sync on demand.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { CheckCircle } from "@phosphor-icons/react";
import { errorText, invoke } from "../bridge/bridge";
import { useQuery } from "@tanstack/react-query";
import { useInvokeMutation } from "../bridge/hooks";
import { proxyStatusQuery, settingsQuery } from "../bridge/queries";
import { Button, Input, Live, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { ToggleSwitch } from "../components/ToggleSwitch";
import { changedClients } from "../configSync";
import { ErrorText } from "./common";
import { DEFAULT_PLATFORM_API_URL, type AppSettings, type ProxySettings, type SyncReport } from "../records";
import { CHECK_UPDATES_EVENT, UPDATE_CHECKED_EVENT, type UpdateCheckedDetail } from "../updater/useUpdater";

export const PORT_ERROR = "Port must be a number between 1 and 65535";
export const SAVED_MS = 2_000;
const DEFAULT_PROXY_PORT = "7777";

export type UpdateStatus = "idle" | "checking" | "available" | "current" | "failed";

// The port the field asks for: a decimal integer read from the text's start
// (leading white space, an optional sign, then digits; the rest ignored),
// or null when there is none or it lies outside 1..65535.
export function parsePort(text: string): number | null {
  const n = Number.parseInt(text, 10);
  if (Number.isNaN(n) || n < 1 || n > 65535) return null;
  return n;
}

// "Updated 1 client config.", "Updated 3 client configs." or the up-to-date
// line.
export function syncMessage(report: SyncReport): string {
  const n = changedClients(report).length;
  if (n === 0) return "Client configs are up to date.";
  return `Updated ${n} client config${n === 1 ? "" : "s"}.`;
}

function Section({ title, testID, children }: { title: string; testID?: string; children: ReactNode }) {
  return (
    <YStack style={{ gap: sp("$2.5") }} testID={testID}>
      <Text size={15} weight="600" color="$color12">{title}</Text>
      {children}
    </YStack>
  );
}

function Label({ children }: { children: ReactNode }) {
  return <Text size={13} weight="500" color="$color9">{children}</Text>;
}

function PreferenceRow({ title, description, value, onChange }: { title: string; description: string; value: boolean; onChange: (v: boolean) => void }) {
  return (
    <XStack
      testID={`preference-${title.toLowerCase().replace(/ /g, "-")}`}
      style={{
        justifyContent: "space-between",
        alignItems: "center",
        padding: sp("$2.5"),
        border: "1px solid var(--borderColor)",
        borderRadius: rad("$2"),
      }}
    >
      <YStack>
        <Text size={15} weight="500" color="$color12">{title}</Text>
        <Text size={13} color="$color9">{description}</Text>
      </YStack>
      <ToggleSwitch value={value} onChange={onChange} label={title} />
    </XStack>
  );
}

// A button and the line of its result, beside it or, where the row is too
// narrow, below it. When a result comes while focus is in the row (its
// button was pressed), the row comes into view, so that the result shows
// where the user is looking; a result of a check the screen did not ask
// for moves nothing.
function ResultRow({ result, children }: { result: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const row = ref.current;
    if (result !== "" && row?.contains(document.activeElement)) row.scrollIntoView?.({ block: "nearest" });
  }, [result]);
  return (
    <div ref={ref} className="k-x" style={{ gap: sp("$2.5"), alignItems: "center", flexWrap: "wrap" }}>
      {children}
    </div>
  );
}

const UPDATE_LINES: Partial<Record<UpdateStatus, (detail: string) => { text: string; color: string }>> = {
  current: () => ({ text: "You're up to date.", color: "$success" }),
  available: (v) => ({ text: `Version ${v} is available: use the button in the sidebar.`, color: "$color12" }),
  failed: (e) => ({ text: `Couldn't check: ${e}`, color: "$error" }),
};

export function SettingsPage() {
  const settings = useQuery(settingsQuery);
  const proxy = useQuery(proxyStatusQuery);
  const save = useInvokeMutation("save_settings", { invalidateKeys: [settingsQuery.queryKey] });
  const setPort = useInvokeMutation("set_proxy_port", { invalidateKeys: [proxyStatusQuery.queryKey] });

  const [gatewayUrl, setGatewayUrl] = useState("");
  const [notificationsEnabled, setNotificationsEnabled] = useState(false);
  const [startOnLogin, setStartOnLogin] = useState(false);
  const [showSaved, setShowSaved] = useState(false);
  const [portText, setPortText] = useState("");
  const [portError, setPortError] = useState("");
  const [appVersion, setAppVersion] = useState("");
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>("idle");
  const [updateDetail, setUpdateDetail] = useState("");
  const [isSyncing, setIsSyncing] = useState(false);
  const [syncText, setSyncText] = useState("");
  const [syncFailed, setSyncFailed] = useState(false);

  // New data replaces the fields, unsaved edits included; the cache hands
  // out the same object again when a refetch brings equal values, which
  // then leaves the fields alone.
  const [filledFrom, setFilledFrom] = useState<AppSettings | undefined>(undefined);
  if (settings.data !== undefined && settings.data !== filledFrom) {
    setFilledFrom(settings.data);
    setGatewayUrl(settings.data.gateway_url);
    setNotificationsEnabled(settings.data.notifications_enabled);
    setStartOnLogin(settings.data.start_on_login);
  }
  const [portFrom, setPortFrom] = useState<ProxySettings | undefined>(undefined);
  if (proxy.data !== undefined && proxy.data !== portFrom) {
    setPortFrom(proxy.data);
    setPortText(String(proxy.data.proxy_port));
  }

  const mounted = useRef(true);
  const savedTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => {
    mounted.current = true;
    invoke("app:version").then(
      (v) => setAppVersion(String(v)),
      () => setAppVersion("dev"),
    );
    const onChecked = (e: Event) => {
      const { version, error } = ((e as CustomEvent<UpdateCheckedDetail>).detail ?? {}) as Partial<UpdateCheckedDetail>;
      if (typeof error === "string" && error !== "") {
        setUpdateStatus("failed");
        setUpdateDetail(error);
      } else if (typeof version === "string" && version !== "") {
        setUpdateStatus("available");
        setUpdateDetail(version);
      } else {
        setUpdateStatus("current");
        setUpdateDetail("");
      }
    };
    window.addEventListener(UPDATE_CHECKED_EVENT, onChecked);
    const timers = savedTimers.current;
    return () => {
      mounted.current = false;
      window.removeEventListener(UPDATE_CHECKED_EVENT, onChecked);
      for (const t of timers.splice(0)) clearTimeout(t);
    };
  }, []);

  const held = settings.data;
  const isDirty =
    held !== undefined &&
    (gatewayUrl !== held.gateway_url || notificationsEnabled !== held.notifications_enabled || startOnLogin !== held.start_on_login);

  const onSave = () => {
    save.mutate(
      { newSettings: { gateway_url: gatewayUrl, notifications_enabled: notificationsEnabled, start_on_login: startOnLogin } },
      {
        onSuccess: () => {
          setShowSaved(true);
          // Each save has its own timer: the first one ends the mark.
          savedTimers.current.push(setTimeout(() => setShowSaved(false), SAVED_MS));
        },
      },
    );
  };

  const onSavePort = () => {
    const port = parsePort(portText);
    if (port === null) {
      setPortError(PORT_ERROR);
      return;
    }
    setPortError("");
    setPort.mutate({ port });
  };

  const onCheckUpdates = () => {
    setUpdateStatus("checking");
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
  };

  const onSync = async () => {
    setIsSyncing(true);
    setSyncText("");
    let text: string;
    let failed = false;
    try {
      text = syncMessage(await invoke("sync_configs"));
    } catch (e) {
      text = `Sync failed: ${errorText(e) ?? String(e)}`;
      failed = true;
    }
    if (!mounted.current) return;
    setSyncText(text);
    setSyncFailed(failed);
    setIsSyncing(false);
  };

  if (settings.isLoading) {
    return (
      <YStack flex={1} style={{ alignItems: "center", justifyContent: "center" }} testID="settings-page">
        <Spinner color="$color9" />
      </YStack>
    );
  }

  const currentPort = proxy.data !== undefined ? String(proxy.data.proxy_port) : "";
  const portUnchanged = portText === currentPort;
  const updateLine = UPDATE_LINES[updateStatus]?.(updateDetail);

  return (
    <YStack style={{ gap: sp("$5") }} testID="settings-page">
      <Text size={20} weight="700" color="$color12">Settings</Text>

      <Section title="Authentication">
        <YStack style={{ gap: sp("$2") }}>
          <Label>Gateway URL</Label>
          <Input
            aria-label="Gateway URL"
            value={gatewayUrl}
            placeholder={DEFAULT_PLATFORM_API_URL}
            onChange={(e) => setGatewayUrl(e.target.value)}
            style={{ width: "100%" }}
            data-testid="gateway-url"
          />
        </YStack>
      </Section>

      <Section title="Preferences">
        <PreferenceRow title="Notifications" description="System notifications for audit alerts" value={notificationsEnabled} onChange={setNotificationsEnabled} />
        <PreferenceRow title="Start on Login" description="Launch Orvane automatically" value={startOnLogin} onChange={setStartOnLogin} />
      </Section>

      <XStack style={{ gap: sp("$2.5"), alignItems: "center" }}>
        <Button
          size="$2"
          theme="blue"
          disabled={!isDirty || save.isPending}
          icon={save.isPending ? <Spinner color="$color9" /> : undefined}
          onPress={onSave}
          testID="save-settings"
        >
          {save.isPending ? "Saving..." : "Save Settings"}
        </Button>
        <Live>
          {showSaved && (
            <XStack style={{ gap: sp("$1.5"), alignItems: "center" }} testID="saved">
              <CheckCircle size={14} weight="fill" color="var(--success)" />
              <Text size={13} color="$success">Saved</Text>
            </XStack>
          )}
        </Live>
      </XStack>

      <Section title="MCP Proxy">
        <Text size={13} color="$color9">
          quillet runs a local proxy that keeps AI agents authenticated across token refreshes. Change the port if 7777 conflicts with another tool.
        </Text>
        <YStack style={{ gap: sp("$2") }}>
          <Label>Proxy Port</Label>
          <XStack style={{ gap: sp("$2.5"), alignItems: "center" }}>
            <Input
              aria-label="Proxy Port"
              value={portText}
              placeholder={DEFAULT_PROXY_PORT}
              onChange={(e) => setPortText(e.target.value)}
              style={{ width: 140 }}
              data-testid="proxy-port"
            />
            <Button
              size="$2"
              theme="blue"
              disabled={setPort.isPending || portUnchanged}
              icon={setPort.isPending ? <Spinner color="$color9" /> : undefined}
              onPress={onSavePort}
              testID="save-port"
            >
              {setPort.isPending ? "Restarting…" : "Save & Restart Proxy"}
            </Button>
          </XStack>
          <Live alert>{portError !== "" && <Text size={13} color="$error" testID="port-error">{portError}</Text>}</Live>
          {/* The port in use is drawn with the screen, and announced when it changes. */}
          {portError === "" && proxy.data !== undefined && (
            <Live>
              <Text size={12} color="$textTertiary" testID="proxy-active">{`Active: http://127.0.0.1:${proxy.data.proxy_port}`}</Text>
            </Live>
          )}
        </YStack>
      </Section>

      <Section title="About & updates" testID="settings-about">
        <Text size={13} color="$color9">{`Orvane v${appVersion || "…"}`}</Text>
        <ResultRow result={updateLine?.text ?? ""}>
          <Button
            size="$2"
            disabled={updateStatus === "checking"}
            icon={updateStatus === "checking" ? <Spinner color="$color9" /> : undefined}
            onPress={onCheckUpdates}
            testID="check-updates"
          >
            {updateStatus === "checking" ? "Checking…" : "Check for updates"}
          </Button>
          <Live>{updateLine && updateStatus !== "failed" && <Text size={13} color={updateLine.color} testID="update-status">{updateLine.text}</Text>}</Live>
          <Live alert>{updateLine && updateStatus === "failed" && <ErrorText text={updateLine.text} size={13} testID="update-status" />}</Live>
        </ResultRow>
        <ResultRow result={syncText}>
          <Button
            size="$2"
            disabled={isSyncing}
            icon={isSyncing ? <Spinner color="$color9" /> : undefined}
            onPress={() => void onSync()}
            testID="sync-now"
          >
            {isSyncing ? "Syncing…" : "Sync AI client configs now"}
          </Button>
          <Live>{syncText !== "" && !syncFailed && <Text size={13} color="$color9" testID="sync-message">{syncText}</Text>}</Live>
          <Live alert>{syncText !== "" && syncFailed && <ErrorText text={syncText} size={13} testID="sync-message" />}</Live>
        </ResultRow>
      </Section>
    </YStack>
  );
}
