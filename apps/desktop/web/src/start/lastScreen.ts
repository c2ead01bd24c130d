// A copy of the main layout as the page last drew it, kept in the page's
// own storage, so that a start signed in last time shows it at once, as the
// first script shows the drawn views, until the page's render replaces it.
// The copy holds the layout's markup as React rendered it, the stylesheets
// it was drawn with, and the theme, address and window size it was drawn
// for; it is shown only where all three are the same again.
import type { ResolvedTheme } from "../theme/mode";
import { readStored, store } from "../storage";

const SCREEN_KEY = "orvane-last-screen";

interface Copy {
  theme: ResolvedTheme;
  path: string;
  width: number;
  height: number;
  markup: string;
  // The page's own stylesheets: the files under /assets/ and the style
  // elements the page put in (by id).
  sheets: string[];
  styles: { id: string; css: string }[];
}

function asCopy(v: unknown): Copy | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Record<string, unknown>;
  const strings = (a: unknown) => Array.isArray(a) && a.every((s) => typeof s === "string");
  const styles = Array.isArray(c.styles) && c.styles.every((s) => typeof s?.id === "string" && typeof s?.css === "string");
  if (typeof c.theme !== "string" || typeof c.path !== "string" || typeof c.markup !== "string") return null;
  if (typeof c.width !== "number" || typeof c.height !== "number" || !strings(c.sheets) || !styles) return null;
  return c as unknown as Copy;
}

// Markup parsed inert, without what could run: script elements, event
// handler attributes and javascript: addresses.
function inert(markup: string): DocumentFragment {
  const template = document.createElement("template");
  template.innerHTML = markup;
  const content = template.content;
  for (const s of content.querySelectorAll("script")) s.remove();
  for (const el of content.querySelectorAll("*")) {
    for (const { name, value } of [...el.attributes]) {
      const lower = name.toLowerCase();
      if (lower.startsWith("on") || (/^(href|src|action|formaction|xlink:href)$/.test(lower) && /^\s*javascript:/i.test(value)))
        el.removeAttribute(name);
    }
  }
  return content;
}

const OWN_SHEET = /^\/assets\/[\w.-]+\.css$/;

// The copy kept for this theme, the window's address and size, ready to be
// shown: `ready` resolves once its stylesheets are in (it puts in those the
// document lacks). Null when none is kept for them. Main thread.
export function lastScreen(theme: ResolvedTheme): { screen: DocumentFragment; images: string[]; ready: Promise<void> } | null {
  let copy: Copy | null;
  try {
    copy = asCopy(JSON.parse(readStored(SCREEN_KEY) ?? "null"));
  } catch {
    return null;
  }
  if (!copy || copy.theme !== theme || copy.path !== window.location.pathname) return null;
  if (copy.width !== window.innerWidth || copy.height !== window.innerHeight) return null;
  const screen = inert(copy.markup);
  const loads: Promise<unknown>[] = [];
  const present = new Set([...document.querySelectorAll<HTMLLinkElement>("link[rel=stylesheet]")].map((l) => new URL(l.href).pathname));
  for (const sheet of copy.sheets) {
    if (!OWN_SHEET.test(sheet) || present.has(sheet)) continue;
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = sheet;
    loads.push(new Promise((settled) => {
      link.addEventListener("load", settled);
      link.addEventListener("error", settled);
    }));
    document.head.appendChild(link);
  }
  const images: string[] = [];
  for (const { id, css } of copy.styles) {
    if (document.getElementById(id)) continue;
    const style = document.createElement("style");
    style.id = id;
    style.textContent = css;
    document.head.appendChild(style);
    for (const m of css.matchAll(/url\("(data:[^"]*)"\)/g)) images.push(m[1]);
  }
  for (const img of screen.querySelectorAll("img")) if (img.src) images.push(img.src);
  return { screen, images, ready: Promise.all(loads).then(() => undefined) };
}

// Keeps what root holds now as the copy for the next start. Main thread.
export function keepScreen(root: Element, theme: ResolvedTheme): void {
  const copy: Copy = {
    theme,
    path: window.location.pathname,
    width: window.innerWidth,
    height: window.innerHeight,
    markup: root.innerHTML,
    sheets: [...document.querySelectorAll<HTMLLinkElement>("link[rel=stylesheet]")]
      .map((l) => new URL(l.href, window.location.href))
      .filter((u) => u.origin === window.location.origin && OWN_SHEET.test(u.pathname))
      .map((u) => u.pathname),
    styles: [...document.head.querySelectorAll("style[id]")].map((s) => ({ id: s.id, css: s.textContent ?? "" })),
  };
  // Too large or no storage: the next start draws the layout afresh.
  store(SCREEN_KEY, JSON.stringify(copy));
}

export function forgetScreen(): void {
  store(SCREEN_KEY, null);
}

// Keeps a copy of root now, and again a moment after each change of what
// it holds or of the window's size, until the returned function is called.
export function keepScreenWhileShown(root: Element, theme: ResolvedTheme): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(() => keepScreen(root, theme), 500);
  };
  // Once the frame that shows it is drawn, not before.
  const first = requestAnimationFrame(() => {
    timer = setTimeout(() => keepScreen(root, theme), 0);
  });
  const observer = new MutationObserver(later);
  observer.observe(root, { childList: true, subtree: true, attributes: true, characterData: true });
  window.addEventListener("resize", later);
  return () => {
    cancelAnimationFrame(first);
    clearTimeout(timer);
    observer.disconnect();
    window.removeEventListener("resize", later);
  };
}
