import "./components.css";

export type BadgeVariant = "success" | "error" | "warning" | "neutral";

// A pill with a short label, every word capitalised.
export function StatusBadge({ label, variant = "neutral" }: { label: string; variant?: BadgeVariant }) {
  return <span className={`status-badge ${variant}`}>{label}</span>;
}
