// The design configuration: colour scales, derived state tokens, spacing,
// size, radius and font tokens. The kit (../kit) turns it into one
// stylesheet of CSS variables at script start.

export type Scale = readonly string[]; // 12 steps, index 0 is step 1
export type Mode = "light" | "dark";

const lightScale: Scale = ["#f0eee6", "#e8e4d8", "#e3dacc", "#d9d6cb", "#c4c0b4", "#a19e94", "#7d7b74", "#6a6963", "#4f4e4a", "#3d3d3a", "#262624", "#141413"];
const darkScale: Scale = ["#151513", "#1d1d1b", "#252523", "#2e2e2b", "#3a3a37", "#4a4945", "#66645e", "#9d998e", "#b0aca1", "#c6c2b6", "#dcd9cf", "#ece9df"];
const blueInLight: Scale = ["#000000", "#0a0a09", "#0f0f0e", "#141413", "#2b2b28", "#3d3d3a", "#6a6963", "#a19e94", "#d9d6cb", "#e3dacc", "#e8e4d8", "#f0eee6"];
const blueInDark: Scale = ["#ffffff", "#f8f6f0", "#f4f2ec", "#ece9df", "#dcd9cf", "#c6c2b6", "#9d998e", "#66645e", "#3a3a37", "#252523", "#1d1d1b", "#151513"];

const named: Record<Mode, Record<"blue" | "green" | "red", Scale>> = {
  light: {
    blue: ["#fbf5f2", "#f8eee8", "#f3e2d9", "#edd3c6", "#e5c1b0", "#d9a58f", "#c97f61", "#b65f3c", "#a34a29", "#8e3f22", "#7a361d", "#3d1b0e"],
    green: ["#fbfefc", "#f4fbf6", "#e6f6eb", "#d6f1df", "#c4e8d1", "#adddc0", "#8eceaa", "#5bb98b", "#30a46c", "#2b9a66", "#218358", "#193b2d"],
    red: ["#fffcfc", "#fff7f7", "#feebec", "#ffdbdc", "#ffcdce", "#fdbdbe", "#f4a9aa", "#eb8e90", "#e5484d", "#dc3e42", "#ce2c31", "#641723"],
  },
  dark: {
    blue: ["#1c1411", "#241812", "#2f1d15", "#3a2219", "#47291e", "#5a3326", "#7a4430", "#a85b3d", "#e0855f", "#e99a79", "#f0b093", "#f8dccd"],
    green: ["#0e1512", "#121b17", "#132d21", "#113b29", "#174933", "#20573e", "#28684a", "#2f7c57", "#30a46c", "#33b074", "#3dd68c", "#b1f1cb"],
    red: ["#191111", "#201314", "#3b1219", "#500f1c", "#611623", "#72232d", "#8c333a", "#b54548", "#e5484d", "#ec5d5e", "#ff9592", "#ffd1d9"],
  },
};

const states: Record<Mode, Record<string, string>> = {
  light: {
    success: "#1f6b45", successLight: "#e4f4ea", error: "#ad2b1c", errorLight: "#fbe5e1",
    warning: "#7d5410", warningLight: "#fbf0d6", purple10: "#8347b9",
  },
  dark: {
    success: "#6fc497", successLight: "#16281e", error: "#f08a7b", errorLight: "#33191a",
    warning: "#e0b35c", warningLight: "#2e2412", purple10: "#9a5cd0",
  },
};

export const ACCENT: Record<Mode, string> = { light: "#a34a29", dark: "#e0855f" };
export const BODY: Record<Mode, string> = { light: lightScale[0], dark: darkScale[0] };

export const space = {
  "$1": 2, "$1.5": 4, "$2": 7, "$2.5": 10, "$3": 13, "$4": 18, "$5": 24, "$6": 32,
} as const;
export const size = { "$2": 28, "$3": 36, "$4": 44 } as const;
export const radius = { "$2": 5, "$3": 7, "$4": 9 } as const;

export const fonts = {
  body: "'DM Sans', Satoshi, system-ui, -apple-system, 'Segoe UI', sans-serif",
  mono: "'JetBrains Mono', 'Ioskeley Mono', ui-monospace, SFMono-Regular, Menlo, monospace",
  size: [10, 11, 12, 14, 16, 18, 20, 23, 30, 46, 55, 62, 75, 91, 110],
  lineHeight: [10, 12, 13, 16, 18, 20, 22, 25, 34, 52, 60, 70, 84, 102, 124],
  weight: ["300", "400", "500", "600", "700", "800", "900"],
  monoWeight: ["400", "400", "500", "500", "500", "500", "500"],
} as const;

// a and b ("#rrggbb") mixed in sRGB, t of b.
function mixHex(a: string, b: string, t: number): string {
  const ch = (h: string, i: number) => Number.parseInt(h.slice(1 + 2 * i, 3 + 2 * i), 16);
  return `#${[0, 1, 2].map((i) => Math.round(ch(a, i) * (1 - t) + ch(b, i) * t).toString(16).padStart(2, "0")).join("")}`;
}

// Tokens one theme takes from its own scale; where the rule depends on the
// mode, a child theme follows the mode of the page.
export function derivedTokens(scale: Scale, mode: Mode): Record<string, string> {
  const s = (step: number) => scale[step - 1];
  const vars: Record<string, string> = {};
  scale.forEach((c, i) => (vars[`color${i + 1}`] = c));
  Object.assign(vars, {
    background: s(1),
    backgroundHover: s(3),
    backgroundFocus: s(3),
    backgroundPress: s(4),
    borderColor: s(4),
    borderColorFocus: s(4),
    borderColorHover: mode === "light" ? s(3) : s(5),
    borderColorPress: mode === "light" ? s(5) : s(3),
    color: s(12),
    colorHover: s(11),
    colorFocus: s(11),
    colorPress: s(12),
    placeholderColor: s(9),
    outlineColor: `${s(12)}33`,
    // Text drawn in step 8 (the quietest): on the light scale's raised
    // surfaces (steps 2 and 3) step 8 falls short of 4.5:1, so there it
    // leans 40 % towards step 9.
    textTertiary: mode === "light" ? mixHex(s(8), s(9), 0.4) : s(8),
    // What tells a field or a switch that is off from the surface it
    // stands on, at 3:1 against steps 1 to 2 of its scale.
    controlEdge: s(7),
  });
  return vars;
}

export interface ThemeDef {
  name: string;
  mode: Mode;
  child?: "blue" | "red";
  vars: Record<string, string>;
}

function pageTheme(mode: Mode): Record<string, string> {
  const scales = named[mode];
  const vars = derivedTokens(mode === "light" ? lightScale : darkScale, mode);
  for (const family of ["blue", "green", "red"] as const) {
    scales[family].forEach((c, i) => (vars[`${family}${i + 1}`] = c));
  }
  // The keyboard focus ring: the accent's step 10, at least 4:1 against
  // every surface of the page in either mode.
  vars.focusRing = scales.blue[9];
  return Object.assign(vars, states[mode]);
}

export const designConfig = {
  space,
  size,
  radius,
  fonts,
  themes: [
    { name: "light", mode: "light", vars: pageTheme("light") },
    { name: "dark", mode: "dark", vars: pageTheme("dark") },
    { name: "blue", mode: "light", child: "blue", vars: derivedTokens(blueInLight, "light") },
    { name: "blue", mode: "dark", child: "blue", vars: derivedTokens(blueInDark, "dark") },
    { name: "red", mode: "light", child: "red", vars: derivedTokens(named.light.red, "light") },
    { name: "red", mode: "dark", child: "red", vars: derivedTokens(named.dark.red, "dark") },
  ] as ThemeDef[],
};

export type DesignConfig = typeof designConfig;
