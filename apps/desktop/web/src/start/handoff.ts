// What the first script hands on to the rest of the page: the answer of
// the check_auth it asked, and the clicks made on the first view before the
// page rendered it again.
import { invoke } from "../bridge/bridge";
import type { WhoamiResult } from "../records";

let firstAuth: Promise<WhoamiResult> | null = null;
const clicks: { path: number[]; tag: string }[] = [];
let recording: { root: Element; listener: (e: Event) => void } | null = null;

// Asks check_auth; the first later call of authQueryFn is answered by it.
export function askAuth(): Promise<WhoamiResult> {
  firstAuth = invoke("check_auth");
  return firstAuth;
}

// The auth query's function: the answer askAuth is waiting for the first
// time it is called, then the shell asked anew each time.
export function authQueryFn(): Promise<WhoamiResult> {
  const p = firstAuth ?? invoke("check_auth");
  firstAuth = null;
  return p;
}

// The element path (child indexes) from root to el.
function pathOf(root: Element, el: Element): number[] | null {
  const path: number[] = [];
  for (let e: Element | null = el; e !== root; e = e.parentElement) {
    if (!e?.parentElement) return null;
    path.unshift(Array.prototype.indexOf.call(e.parentElement.children, e));
  }
  return path;
}

// Keeps the clicks made inside root until replayClicks.
export function recordClicks(root: Element): void {
  const listener = (e: Event) => {
    const path = e.target instanceof Element ? pathOf(root, e.target) : null;
    if (path) clicks.push({ path, tag: (e.target as Element).tagName });
  };
  root.addEventListener("click", listener, { capture: true });
  recording = { root, listener };
}

// Clicks again, on the page's own elements, what was clicked on the first
// view: the element at the same place, when it is of the same kind.
export function replayClicks(root: Element): void {
  if (recording) recording.root.removeEventListener("click", recording.listener, { capture: true });
  recording = null;
  for (const { path, tag } of clicks.splice(0)) {
    let e: Element | undefined = root;
    for (const i of path) e = e?.children[i];
    if (e instanceof HTMLElement && e.tagName === tag) e.click();
  }
}
