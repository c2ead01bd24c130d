// One of the organisation's servers: its title, badges and, expanded, its
// tools.
import { CaretDown, CaretRight, Lock } from "@phosphor-icons/react";
import { Pressable, Text, XStack, YStack, rad, sp } from "../kit/controls";
import { StatusBadge } from "../components/StatusBadge";
import { OneLine, distinctKeys } from "./common";
import { toolCountLabel, toolsOf } from "./servers";
import type { MyServer } from "../records";
import "./screens.css";

const rowStyle = {
  borderTop: "1px solid var(--borderColor)",
  padding: `${sp("$2")} ${sp("$2.5")} ${sp("$2")} ${sp("$6")}`,
  alignItems: "center",
} as const;

// The screen holds the card's expanded flag, so that the card keeps it
// while the list is drawn in parts (ServersPage).
export function ServerCard({ server, expanded, onToggle }: { server: MyServer; expanded: boolean; onToggle: () => void }) {
  const tools = toolsOf(server);
  const usable = server.access === true;
  const title = server.displayName || server.name;
  return (
    <YStack style={{ border: "1px solid var(--borderColor)", borderRadius: rad("$2"), overflow: "hidden" }} testID={`server-${server.name}`}>
      <Pressable
        className="card-header k-ring-in"
        style={{ padding: sp("$2.5"), gap: sp("$2.5"), alignItems: "center" }}
        onPress={onToggle}
        expanded={expanded}
        testID="my-server-header"
      >
        {expanded ? <CaretDown size={12} color="var(--color9)" /> : <CaretRight size={12} color="var(--color9)" />}
        <YStack style={{ flex: "1 1 0", gap: sp("$1") }}>
          <OneLine text={title} size={15} weight="600" color={usable ? "$color12" : "$color9"} testID="my-server-title" />
          {server.description ? <OneLine text={server.description} size={12} color="$textTertiary" testID="my-server-description" /> : null}
        </YStack>
        <XStack style={{ gap: sp("$2"), flexWrap: "wrap", justifyContent: "flex-end" }}>
          {server.status !== "active" && <StatusBadge label={String(server.status ?? "")} variant="warning" />}
          <StatusBadge label={toolCountLabel(tools.length)} variant="neutral" />
          {usable ? <StatusBadge label="Access" variant="success" /> : <StatusBadge label="No access" variant="neutral" />}
        </XStack>
      </Pressable>
      {expanded && (
        <>
          {!usable && (
            <XStack style={{ ...rowStyle, gap: sp("$2") }}>
              <Lock size={13} color="var(--color9)" />
              <Text size={13} color="$color9">Not in your AI clients. Ask an org admin for access.</Text>
            </XStack>
          )}
          {tools.length === 0 ? (
            <XStack style={{ ...rowStyle, gap: sp("$2") }}>
              <Text size={13} color="$textTertiary">No tools discovered yet.</Text>
            </XStack>
          ) : (
            <ToolRows tools={tools} />
          )}
        </>
      )}
    </YStack>
  );
}

// A tool's name and its description beside it; where the row has no room
// for a readable description beside the name, the description goes below.
const TOOL_NAME_PX = 200;
const TOOL_DESCRIPTION_MIN_PX = 160;

function ToolRows({ tools }: { tools: ReturnType<typeof toolsOf> }) {
  const keys = distinctKeys(tools, (t) => String(t.name ?? ""));
  return (
    <>
      {tools.map((t, i) => (
        <XStack key={keys[i]} style={{ ...rowStyle, columnGap: sp("$3"), rowGap: sp("$1"), flexWrap: "wrap" }} testID="tool-row">
          <OneLine text={String(t.name ?? "")} size={13} mono color="$color12" style={{ flex: `0 1 ${TOOL_NAME_PX}px` }} testID="tool-name" />
          <OneLine text={t.description ?? ""} size={13} color="$color9" style={{ flex: `1 1 ${TOOL_DESCRIPTION_MIN_PX}px` }} testID="tool-description" />
        </XStack>
      ))}
    </>
  );
}
