// The product's mark: the opaque parts of /favicon.svg, drawn in the
// theme's strongest text colour.
export function AppLogo({ size = 22 }: { size?: number }) {
  const mask = {
    maskImage: "url(/favicon.svg)",
    maskSize: "contain",
    maskRepeat: "no-repeat",
    maskPosition: "center",
    WebkitMaskImage: "url(/favicon.svg)",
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
