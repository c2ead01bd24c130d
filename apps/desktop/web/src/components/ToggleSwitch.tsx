import { Pressable } from "../kit/controls";
import "./components.css";

// An on/off switch that keeps no state: a press hands the opposite value
// to the caller. label names it for assistive technology.
export function ToggleSwitch({ value, onChange, label }: { value: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <Pressable
      testID="toggle-switch"
      checked={value}
      aria-label={label}
      onPress={() => onChange(!value)}
      style={{
        display: "flex",
        flexShrink: 0,
        boxSizing: "border-box",
        width: 36,
        height: 20,
        borderRadius: 10,
        padding: 2,
      }}
      className={value ? "switch-track on" : "switch-track"}
    >
      <div style={{ width: 16, height: 16, borderRadius: 8, background: "#ffffff", marginLeft: value ? 16 : 0 }} />
    </Pressable>
  );
}
