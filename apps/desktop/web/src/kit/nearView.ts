// Drawing long lists by what is seen: a block reports once it comes near
// the visible part of the element that scrolls it, so that a list of a
// thousand entries draws its first screenful at once and the rest as it
// comes near.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export const NEAR_PX = 800;

// The element that scrolls el, or null for the window. Blocks of one list
// share their parent, which is looked up once.
const scrollerOf = new WeakMap<Element, HTMLElement | null>();
function scrollParent(el: HTMLElement): HTMLElement | null {
  const seen: Element[] = [];
  let found: HTMLElement | null = null;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const known = scrollerOf.get(p);
    if (known !== undefined) {
      found = known;
      break;
    }
    seen.push(p);
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") {
      found = p;
      break;
    }
  }
  for (const p of seen) scrollerOf.set(p, found);
  return found;
}

// One observer for each scrolling element and margin, shared by its blocks.
interface Watcher {
  io: IntersectionObserver;
  onNear: Map<Element, () => void>;
}
const byRoot = new WeakMap<HTMLElement, Map<number, Watcher>>();
const forWindow = new Map<number, Watcher>();

function watch(el: HTMLElement, marginPx: number, onNear: () => void): () => void {
  const root = scrollParent(el);
  let watchers = root ? byRoot.get(root) : forWindow;
  if (!watchers) {
    watchers = new Map();
    byRoot.set(root!, watchers);
  }
  let w = watchers.get(marginPx);
  if (!w) {
    const callbacks = new Map<Element, () => void>();
    const io = new IntersectionObserver((changes) => {
      for (const c of changes) if (c.isIntersecting) callbacks.get(c.target)?.();
    }, { root, rootMargin: `${marginPx}px 0px` });
    w = { io, onNear: callbacks };
    watchers.set(marginPx, w);
  }
  const { io, onNear: callbacks } = w;
  callbacks.set(el, onNear);
  io.observe(el);
  return () => {
    io.unobserve(el);
    callbacks.delete(el);
  };
}

// near turns true, for good, once the element behind ref is within marginPx
// of the visible part: at once when it is drawn there, else when scrolling
// brings it there. Without IntersectionObserver everything counts as near.
export function useNearView<E extends HTMLElement = HTMLDivElement>(marginPx = NEAR_PX) {
  const ref = useRef<E>(null);
  const [near, setNear] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!near && el && el.getBoundingClientRect().top < window.innerHeight + marginPx) setNear(true);
  }, [near, marginPx]);
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return;
    if (typeof IntersectionObserver === "undefined") {
      setNear(true);
      return;
    }
    return watch(el, marginPx, () => setNear(true));
  }, [near, marginPx]);
  return { ref, near };
}
