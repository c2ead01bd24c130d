// The Config screen: connect each of the nine AI tools to the gateway, or
// disconnect it; whether one is connected comes from the latest scan.
import { ArrowSquareOut, CheckCircle, Copy, Trash, XCircle } from "@phosphor-icons/react";
import { useEffect, useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import { invoke, errorText } from "../bridge/bridge";
import { useClientChange } from "../bridge/hooks";
import { latestScanQuery } from "../bridge/queries";
import { KNOWN_CLIENTS, type KnownClient } from "../clients";
import { Button, Live, Spinner, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import type { ClientScanResult, ScanResult } from "../records";
import { ErrorText } from "./common";
import "./screens.css";

// The scan entry of a client: the last one with its key.
function scanEntry(scan: ScanResult | null | undefined, id: string): ClientScanResult | undefined {
  return scan?.clients.findLast((c) => c.client === id);
}

interface RowProps {
  client: KnownClient;
  entry: ClientScanResult | undefined;
  configuring: boolean;
  configureBusy: boolean;
  removeBusy: boolean;
  configureError: string | undefined;
  onConfigure: () => void;
  onRemove: () => void;
}

export function ConfigClientRow({ client, entry, configuring, configureBusy, removeBusy, configureError, onConfigure, onRemove }: RowProps) {
  const count = entry ? entry.servers.filter((s) => s.orvane_managed).length : 0;
  const configured = count > 0;
  const parseError = !!entry?.parse_error;
  const configPath = entry?.config_path ?? "";
  // The row's buttons change with its state: when a press of one of them
  // (Remove, Configure) changes it and that button goes with focus on it,
  // focus moves to the first of those that take its place rather than to
  // the page.
  const actions = useRef<HTMLDivElement>(null);
  const pressed = useRef(false);
  const drawnConfigured = useRef(configured);
  useEffect(() => {
    if (drawnConfigured.current === configured) return;
    drawnConfigured.current = configured;
    const focused = document.activeElement;
    if (pressed.current && (focused === null || focused === document.body)) actions.current?.querySelector("button")?.focus();
    pressed.current = false;
  }, [configured]);
  const press = (act: () => void) => () => {
    pressed.current = true;
    act();
  };
  return (
    <XStack
      className={configured ? "config-row" : "config-row unconfigured"}
      testID={`config-row-${client.id}`}
      style={{
        padding: sp("$2.5"),
        borderRadius: rad("$2"),
        alignItems: "center",
        justifyContent: "space-between",
      }}
    >
      <XStack flex={1} style={{ gap: sp("$2.5"), alignItems: "center" }}>
        {configured ? <CheckCircle size={14} weight="fill" color="var(--success)" /> : <XCircle className="dim" size={14} color="var(--color7)" />}
        <YStack flex={1} style={{ gap: sp("$1") }}>
          <XStack style={{ gap: sp("$2"), alignItems: "center", flexWrap: "wrap" }}>
            <div className="dim">
              <Text size={15} weight="600" color="$color12" style={{ whiteSpace: "nowrap" }}>{client.name}</Text>
            </div>
            {configured ? (
              <StatusBadge label={count === 1 ? `${count} server` : `${count} servers`} variant="success" />
            ) : (
              <StatusBadge label="Not configured" variant="neutral" />
            )}
            {parseError && <StatusBadge label="Parse error" variant="error" />}
          </XStack>
          <Text size={12} color="$textTertiary">{client.description}</Text>
          <Live alert>{configureError !== undefined && <ErrorText text={configureError} size={12} testID={`configure-error-${client.id}`} />}</Live>
        </YStack>
      </XStack>
      <div ref={actions} className="k-x" style={{ gap: sp("$2") }}>
        {configured ? (
          <XStack style={{ gap: sp("$1.5") }}>
            <Button
              size="$2"
              variant="outlined"
              icon={<ArrowSquareOut size={12} />}
              disabled={configPath === ""}
              onPress={() => void invoke("reveal_in_finder", { path: configPath }).catch(() => {})}
              testID={`view-${client.id}`}
            >
              View
            </Button>
            <Button
              size="$2"
              variant="outlined"
              theme="red"
              icon={<Trash size={12} />}
              disabled={removeBusy}
              onPress={press(onRemove)}
              aria-label={`Remove ${client.name}`}
              testID={`remove-${client.id}`}
            />
          </XStack>
        ) : (
          <Button
            size="$2"
            theme="blue"
            icon={configuring ? <Spinner color="$color1" /> : <Copy size={12} />}
            disabled={configureBusy}
            onPress={press(onConfigure)}
            testID={`configure-${client.id}`}
          >
            {configuring ? "Configuring…" : "Configure"}
          </Button>
        )}
      </div>
    </XStack>
  );
}

export function ConfigPage() {
  const query = useQuery(latestScanQuery);
  const configure = useClientChange("configure_client");
  const remove = useClientChange("unconfigure_client");
  const configuringClient = configure.isPending ? configure.variables?.client : undefined;
  const failedClient = configure.isError ? configure.variables?.client : undefined;

  return (
    <YStack style={{ gap: sp("$4") }} testID="config-page">
      <YStack style={{ gap: sp("$1") }}>
        <Text size={20} weight="700" color="$color12">Configuration</Text>
        <Text size={13} color="$color9">Configure MCP clients to use your Orvane gateway.</Text>
      </YStack>
      {query.data === undefined && query.isFetching ? (
        <XStack style={{ padding: sp("$5"), justifyContent: "center" }} testID="config-loading">
          <Spinner color="$color9" />
        </XStack>
      ) : (
        <YStack style={{ gap: sp("$2.5") }}>
          {KNOWN_CLIENTS.map((c) => (
            <ConfigClientRow
              key={c.id}
              client={c}
              entry={scanEntry(query.data, c.id)}
              configuring={configuringClient === c.id}
              configureBusy={configure.isPending}
              removeBusy={remove.isPending}
              configureError={failedClient === c.id ? (errorText(configure.error) ?? "") : undefined}
              onConfigure={() => configure.mutate({ client: c.id })}
              onRemove={() => remove.mutate({ client: c.id })}
            />
          ))}
        </YStack>
      )}
    </YStack>
  );
}
