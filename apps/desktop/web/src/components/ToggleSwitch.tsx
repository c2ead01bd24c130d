// An on/off switch that keeps no state: a press hands the opposite value
// to the caller.
export function ToggleSwitch({ value, onChange }: { value: boolean; onChange: (v: boolean) => void }) {
  return (
    <div
      data-testid="toggle-switch"
      onClick={() => onChange(!value)}
      style={{
        display: "flex",
        flexShrink: 0,
        boxSizing: "border-box",
        width: 36,
        height: 20,
        borderRadius: 10,
        padding: 2,
        background: value ? "var(--green9)" : "var(--color6)",
        cursor: "pointer",
      }}
    >
      <div style={{ width: 16, height: 16, borderRadius: 8, background: "#ffffff", marginLeft: value ? 16 : 0 }} />
    </div>
  );
}
