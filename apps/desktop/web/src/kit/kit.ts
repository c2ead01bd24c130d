// A thin style kit on CSS variables: the design configuration becomes one
// stylesheet, each theme a class ("t_light", "t_dark", and the child themes
// "t_blue" and "t_red" inside either), and the controls are plain elements
// that name those variables.
import type { DesignConfig } from "../theme/tokens";

export interface Kit {
  config: DesignConfig;
  css: string;
}

function block(selector: string, vars: Record<string, string>): string {
  const body = Object.entries(vars).map(([k, v]) => `--${k}:${v};`).join("");
  return `${selector}{${body}}`;
}

// Background and border tokens of a control, shifted along the scale of the
// theme it stands in: by three steps for a button, by one for an input.
function surface(cls: string, shift: number): string {
  const at = (step: number) => `var(--color${step + shift})`;
  const common = {
    background: at(1), backgroundHover: at(3), backgroundFocus: at(3), backgroundPress: at(4),
    borderColor: at(4), borderColorFocus: at(4),
  };
  return [
    block(`.t_light .${cls},.t_dark .${cls}`, common),
    block(`.t_light .${cls}`, { borderColorHover: at(3), borderColorPress: at(5) }),
    block(`.t_dark .${cls}`, { borderColorHover: at(5), borderColorPress: at(3) }),
  ].join("\n");
}

export function createKit(config: DesignConfig): Kit {
  const rules: string[] = [];
  for (const t of config.themes) {
    const selector = t.child ? `.t_${t.mode} .t_${t.child}` : `.t_${t.name}`;
    rules.push(block(selector, { ...t.vars, fBody: config.fonts.body, fMono: config.fonts.mono }));
  }
  for (const t of config.themes) {
    if (!t.child) continue;
    // A child theme's own text colour, once its variables are set.
    rules.push(`.t_${t.mode} .t_${t.child}{color:var(--color)}`);
  }
  rules.push(surface("k-btn", 3), surface("k-input", 1));
  return { config, css: rules.join("\n") };
}

// Brings a control that the keyboard focuses wholly into view, with the
// room its focus ring takes (its scroll margin), also where it was partly
// in view already. Once per document.
export function revealKeyboardFocus(doc: Document = document): void {
  doc.addEventListener("focusin", (e) => {
    const el = e.target;
    if (el instanceof HTMLElement && el.matches(":focus-visible")) el.scrollIntoView({ block: "nearest", inline: "nearest" });
  });
}

// Puts the kit's stylesheet into the document once.
export function installKit(kit: Kit): void {
  if (document.getElementById("kit-theme")) return;
  const style = document.createElement("style");
  style.id = "kit-theme";
  style.textContent = kit.css;
  document.head.appendChild(style);
}
