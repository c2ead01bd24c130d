// Icons that a screen draws by the hundred: each icon is drawn once into an
// SVG that becomes a CSS mask, so that a row carries one plain element
// instead of an SVG tree of its own.
import type { ReactElement } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

function svgOf(icon: ReactElement): string {
  const host = document.createElement("div");
  const root = createRoot(host);
  flushSync(() => root.render(icon));
  const markup = host.innerHTML;
  root.unmount();
  return markup;
}

// Installs, once, one class per entry: an inline block of the icon's shape
// in the entry's colour. Returns the class names, and the icons' pictures
// for drawable (kit/drawable.ts).
export function installIconMasks<K extends string>(
  id: string,
  sizePx: number,
  icons: Record<K, [ReactElement, string]>,
): { classes: Record<K, string>; images: string[] } {
  const names = {} as Record<K, string>;
  const images: string[] = [];
  const rules: string[] = [];
  for (const key of Object.keys(icons) as K[]) {
    const [icon, colour] = icons[key];
    const cls = `${id}-${key}`;
    names[key] = `icon-mask ${cls}`;
    const image = `data:image/svg+xml,${encodeURIComponent(svgOf(icon))}`;
    images.push(image);
    const url = `url("${image}")`;
    rules.push(`.${cls}{background:${colour};-webkit-mask-image:${url};mask-image:${url}}`);
  }
  if (!document.getElementById(id)) {
    const style = document.createElement("style");
    style.id = id;
    style.textContent =
      `.icon-mask{display:inline-block;flex-shrink:0;width:${sizePx}px;height:${sizePx}px;` +
      "-webkit-mask-size:contain;mask-size:contain;-webkit-mask-repeat:no-repeat;mask-repeat:no-repeat;" +
      "-webkit-mask-position:center;mask-position:center}\n" + rules.join("\n");
    document.head.appendChild(style);
  }
  return { classes: names, images };
}
