// The picture whose opaque parts the mark draws.
export const LOGO_URL = "/favicon.svg";

// The product's mark: the opaque parts of LOGO_URL, drawn in the theme's
// strongest text colour.
export function AppLogo({ size = 22 }: { size?: number }) {
  const mask = {
    maskImage: `url(${LOGO_URL})`,
    maskSize: "contain",
    maskRepeat: "no-repeat",
    maskPosition: "center",
    WebkitMaskImage: `url(${LOGO_URL})`,
    WebkitMaskSize: "contain",
    WebkitMaskRepeat: "no-repeat",
    WebkitMaskPosition: "center",
  };
  return (
    <div
      aria-hidden="true"
      data-testid="app-logo"
      style={{ width: size, height: Math.round((size * 488) / 512), background: "var(--color12)", flexShrink: 0, ...mask }}
    />
  );
}
