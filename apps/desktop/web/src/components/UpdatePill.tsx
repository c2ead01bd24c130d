// The offer of a waiting update: a press installs it, the cross dismisses
// that version.
import { ArrowCircleUp, X } from "@phosphor-icons/react";
import { Text, sp } from "../kit/controls";
import type { AvailableUpdate } from "../updater/useUpdater";
import "./sidebar.css";

export interface UpdatePillProps {
  available: AvailableUpdate;
  installing: boolean;
  onInstall: () => void;
  onDismiss: () => void;
}

// The whole pill takes the pointer's press; its label is a button too, so
// that the keyboard reaches the install, and its press arrives here.
export function UpdatePill({ available, installing, onInstall, onDismiss }: UpdatePillProps) {
  return (
    <div
      className={installing ? "update-pill installing" : "update-pill"}
      data-testid="update-pill"
      onClick={() => {
        if (!installing) onInstall();
      }}
      style={{
        display: "flex",
        marginTop: sp("$2"),
        padding: `${sp("$2")} ${sp("$2.5")}`,
        borderRadius: 999,
        background: "var(--color12)",
        alignItems: "center",
        justifyContent: "center",
        gap: sp("$2"),
      }}
    >
      <button type="button" className="k-press" aria-disabled={installing ? true : undefined} style={{ display: "flex", alignItems: "center", gap: sp("$2"), cursor: "inherit" }}>
        <ArrowCircleUp size={14} weight="fill" color="var(--color1)" />
        <Text size={13} weight="600" color="$color1">
          {installing ? `Installing v${available.version}…` : `Update to v${available.version}`}
        </Text>
      </button>
      {!installing && (
        <button
          type="button"
          className="k-press sb-dim"
          aria-label="Dismiss this update"
          onClick={(e) => {
            e.stopPropagation();
            onDismiss();
          }}
          style={{ display: "flex", padding: sp("$1"), marginRight: sp("$-1") }}
        >
          <X size={12} weight="bold" color="var(--color1)" />
        </button>
      )}
    </div>
  );
}
