export type BadgeVariant = "success" | "error" | "warning" | "neutral";

const COLOURS: Record<BadgeVariant, [string, string]> = {
  success: ["var(--successLight)", "var(--success)"],
  error: ["var(--errorLight)", "var(--error)"],
  warning: ["var(--warningLight)", "var(--warning)"],
  neutral: ["var(--color4)", "var(--color10)"],
};

// A pill with a short label, every word capitalised.
export function StatusBadge({ label, variant = "neutral" }: { label: string; variant?: BadgeVariant }) {
  const [background, color] = COLOURS[variant];
  return (
    <span
      className="status-badge"
      data-variant={variant}
      style={{
        display: "inline-block",
        alignSelf: "flex-start",
        flexShrink: 0,
        fontFamily: "var(--fBody)",
        fontSize: 12,
        lineHeight: "16px",
        fontWeight: 600,
        color,
        background,
        padding: "3px 10px",
        borderRadius: 999,
        whiteSpace: "nowrap",
        textTransform: "capitalize",
      }}
    >
      {label}
    </span>
  );
}
