// Contrast as drawn, computed in the page from the computed styles: a
// colour is composited through the backgrounds and opacities of the
// element and every one above it, down to the white canvas, the way the
// browser paints boxes that do not overlap.

// Runs in the page: every text and every field and switch of the document,
// each with the contrast it is drawn with and the least it needs.
export function measureContrast() {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const cache = new Map();
  // Any CSS colour as [r, g, b, a], r g b in 0..255 and a in 0..1.
  const rgba = (css) => {
    if (!cache.has(css)) {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = "rgba(0,0,0,0)";
      g.fillStyle = css;
      g.fillRect(0, 0, 1, 1);
      const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
      cache.set(css, a === 0 ? [0, 0, 0, 0] : [r, gr, b, a / 255]);
    }
    return cache.get(css);
  };
  // top over bottom, both [r, g, b, a] (not premultiplied).
  const over = (top, bottom) => {
    const a = top[3] + bottom[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    const ch = (i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a;
    return [ch(0), ch(1), ch(2), a];
  };
  // paint, drawn inside el, as it reaches the screen.
  const drawn = (paint, el) => {
    let pixel = paint;
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      pixel = over(pixel, rgba(s.backgroundColor));
      const opacity = Number(s.opacity);
      if (opacity < 1) pixel = [pixel[0], pixel[1], pixel[2], pixel[3] * opacity];
    }
    return over(pixel, [255, 255, 255, 1]);
  };
  const lum = ([r, gr, b]) => {
    const f = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(gr) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 100) / 100;
  };
  const shown = (el) => {
    if (el.getClientRects().length === 0) return false;
    for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) === 0) return false;
    return getComputedStyle(el).visibility === "visible";
  };
  const name = (el) => el.closest("[data-testid]")?.getAttribute("data-testid") ?? el.tagName.toLowerCase();
  const clear = [0, 0, 0, 0];
  const out = [];

  // Texts: 4.5:1, or 3:1 for large text (24 px, or 18.66 px in bold).
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || seen.has(el) || !shown(el) || el.closest("svg, script, style")) continue;
    seen.add(el);
    const s = getComputedStyle(el);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    out.push({
      kind: "text",
      text: el.textContent.trim().replace(/\s+/g, " ").slice(0, 40),
      where: name(el),
      ratio: ratio(drawn(rgba(s.color), el), drawn(clear, el)),
      needs: large ? 3 : 4.5,
    });
  }

  // A field's edge against the surface it stands on: 3:1.
  for (const input of document.querySelectorAll("input")) {
    if (!shown(input)) continue;
    const s = getComputedStyle(input);
    const edge = drawn(rgba(s.borderTopColor), input.parentElement);
    out.push({ kind: "field edge", text: input.getAttribute("aria-label") ?? "", where: name(input), ratio: ratio(edge, drawn(clear, input.parentElement)), needs: 3 });
  }
  // A switch's track against the surface it stands on: 3:1, on and off.
  for (const sw of document.querySelectorAll("[role=switch]")) {
    if (!shown(sw)) continue;
    const track = drawn(rgba(getComputedStyle(sw).backgroundColor), sw.parentElement);
    out.push({
      kind: `switch ${sw.getAttribute("aria-checked") === "true" ? "on" : "off"}`,
      text: sw.getAttribute("aria-label") ?? "",
      where: name(sw.parentElement),
      ratio: ratio(track, drawn(clear, sw.parentElement)),
      needs: 3,
    });
  }
  return out;
}
