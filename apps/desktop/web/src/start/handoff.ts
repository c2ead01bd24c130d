// What the first script hands on to the rest of the page: the answer of
// the check_auth it asked, and the clicks made on the first view before the
// page rendered it again.
import { invoke } from "../bridge/bridge";
import type { WhoamiResult } from "../records";

let firstAuth: Promise<WhoamiResult> | null = null;
const clicks: Place[] = [];
let recording: { root: Element; listener: (e: Event) => void } | null = null;
let copyShown: Promise<boolean> = Promise.resolve(false);

// Set by the first script: whether it shows the last main layout's copy
// (start/lastScreen.ts), resolved once that is shown or given up.
export function settleCopy(shown: Promise<boolean>): void {
  copyShown = shown;
}

// Whether the view on screen is the copy of the last main layout; the page
// renders over the first view only once this has resolved.
export function copyOnScreen(): Promise<boolean> {
  return copyShown;
}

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

// An element of the first view by its place, to find the same one in the
// page's render.
interface Place {
  path: number[];
  tag: string;
}

function placeOf(root: Element, el: Element): Place | null {
  const path = pathOf(root, el);
  return path ? { path, tag: el.tagName } : null;
}

// The element of the render at the place, when it is of the same kind.
function atPlace(root: Element, { path, tag }: Place): HTMLElement | null {
  let e: Element | undefined = root;
  for (const i of path) e = e?.children[i];
  return e instanceof HTMLElement && e.tagName === tag ? e : null;
}

// What a click acts on: the control that holds its target (a press on a
// button's icon is the button's click), else the target itself.
const CONTROLS = "button, a[href], input, select, textarea, label, [role=button], [role=switch], [role=link], [tabindex]";

function clickedOf(root: Element, target: EventTarget | null): Element | null {
  if (!(target instanceof Element)) return null;
  const control = target.closest(CONTROLS);
  return control && root.contains(control) ? control : target;
}

// Keeps the clicks made inside root until takeOver. The first view does
// nothing of its own: a click on a link of it does not follow the link,
// the page's own link does once the click is made again on it.
export function recordClicks(root: Element): void {
  const listener = (e: Event) => {
    e.preventDefault();
    const clicked = clickedOf(root, e.target);
    const place = clicked && placeOf(root, clicked);
    if (place) clicks.push(place);
  };
  root.addEventListener("click", listener, { capture: true });
  recording = { root, listener };
}

// Called before the page renders over the first view in root: ends the
// recording and notes where the keyboard focus is. The function it returns,
// called once the page has rendered, carries both over to the render: the
// focus goes to the same control, and each click is made again on the same
// control, each through `commit` (which draws what the click changed), so
// that a click on a control that the one before took away or disabled is
// dropped, as it would be on the page's own controls.
export function takeOver(root: Element): (commit: (click: () => void) => void) => void {
  if (recording) recording.root.removeEventListener("click", recording.listener, { capture: true });
  recording = null;
  const active = document.activeElement;
  const focused = active && active !== root && root.contains(active) ? placeOf(root, active) : null;
  const taken = clicks.splice(0);
  return (commit) => {
    if (focused) atPlace(root, focused)?.focus();
    const targets = taken.map((place) => atPlace(root, place));
    for (const e of targets) {
      if (e?.isConnected && !e.matches(":disabled")) commit(() => e.click());
    }
  };
}
