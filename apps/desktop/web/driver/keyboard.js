// The page's keyboard checks, run inside the page by the browser tests and
// by the desktop's WebDriver tests alike: this file is one expression, an
// object of functions, evaluated as it stands.
({
  // What a Tab stop is, for a report: its test id, label or text.
  describe(el) {
    if (!el || el === document.body) return "BODY";
    const text = (el.getAttribute("aria-label") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${el.getAttribute("data-testid") || el.tagName.toLowerCase()}${text ? ` "${text}"` : ""}`;
  },

  // Every element of the page that Tab stops at, in document order.
  focusables() {
    const all = document.querySelectorAll("a[href], button, input, select, textarea, [tabindex]");
    return [...all].filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0);
  },

  // How far around a control's box its focus ring is looked for, in CSS px.
  RING_MARGIN: 6,

  // The focused element's box in the window, cut to the window.
  focusedBox() {
    const r = document.activeElement.getBoundingClientRect();
    const x0 = Math.max(0, r.left), y0 = Math.max(0, r.top);
    const x1 = Math.min(innerWidth, r.right), y1 = Math.min(innerHeight, r.bottom);
    return { x: x0, y: y0, width: Math.max(0, x1 - x0), height: Math.max(0, y1 - y0), focusVisible: document.activeElement.matches(":focus-visible") };
  },

  // The focus indicator of a control, from two pictures (PNG, base64) with
  // it focused and not, of the window or of the part of it that shot
  // ({x, y, width} in the window) says: the pixels around and on the box
  // that changed with a contrast of at least 3:1, against the area of a
  // 2 px perimeter of the box (the least that a focus indicator must
  // cover), with a tenth off for rounded corners.
  async ringContrast(focusedPng, unfocusedPng, box, shot = { x: 0, y: 0, width: innerWidth }) {
    const load = async (b64) => createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" }));
    const [a, b] = [await load(focusedPng), await load(unfocusedPng)];
    const scale = a.width / shot.width;
    const pixels = (img) => {
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const [p, q] = [pixels(a), pixels(b)];
    const lum = (d, i) => {
      const f = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(d[i]) + 0.7152 * f(d[i + 1]) + 0.0722 * f(d[i + 2]);
    };
    const m = this.RING_MARGIN;
    const [bx, by] = [box.x - shot.x, box.y - shot.y];
    const x0 = Math.max(0, Math.floor((bx - m) * scale)), y0 = Math.max(0, Math.floor((by - m) * scale));
    const x1 = Math.min(a.width, Math.ceil((bx + box.width + m) * scale)), y1 = Math.min(a.height, Math.ceil((by + box.height + m) * scale));
    let ring = 0;
    let best = 1;
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const i = (y * a.width + x) * 4;
        const [l1, l2] = [lum(p, i), lum(q, i)];
        const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
        best = Math.max(best, ratio);
        if (ratio >= 3) ring++;
      }
    }
    const needed = Math.round(0.9 * 4 * (box.width + box.height) * scale * scale);
    return { ring, needed, best: Math.round(best * 100) / 100, ok: ring >= needed };
  },
  // An error block (by its test id) as drawn: its first line, whether that
  // line is whole, undimmed and in the error's colour, and its box of the
  // rest.
  errorBlock(testID) {
    const block = document.querySelector(`[data-testid="${testID}"]`);
    const [first, box] = block.children;
    let opacity = 1;
    for (let e = first; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const probe = document.createElement("span");
    probe.style.color = "var(--error)";
    first.appendChild(probe);
    const errorColour = getComputedStyle(probe).color;
    probe.remove();
    const range = document.createRange();
    range.selectNodeContents(first);
    const around = block.getBoundingClientRect();
    return {
      first: first.textContent,
      // Wrapped, not cut: every line of it inside the block.
      wholeFirst:
        getComputedStyle(first).whiteSpace !== "nowrap" &&
        [...range.getClientRects()].every((r) => r.left >= around.left - 0.5 && r.right <= around.right + 0.5 && r.bottom <= around.bottom + 0.5),
      inErrorColour: getComputedStyle(first).color === errorColour,
      opacity,
      text: block.textContent,
      boxHeight: box ? box.getBoundingClientRect().height : 0,
      scrolls: box ? box.scrollHeight > box.clientHeight : false,
      focusable: box ? box.tabIndex === 0 && box.getAttribute("role") === "region" : false,
    };
  },
})
