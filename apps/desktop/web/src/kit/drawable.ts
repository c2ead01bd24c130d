// What a view needs in before its first frame, so that the frame that first
// shows it is already the finished one: the faces of its fonts and its
// pictures. A face or a picture that fails to load counts as in (the view
// is drawn without it rather than never).
import { fonts } from "../theme/tokens";

// A family's name without the quotes a stylesheet may put around it.
function unquoted(family: string): string {
  return family.trim().replace(/^['"]|['"]$/g, "");
}

// The first family of a font stack: the one the page carries.
function carriedFamily(stack: string): string {
  return unquoted(stack.split(",")[0]);
}

export const BODY_FONT = carriedFamily(fonts.body);
export const MONO_FONT = carriedFamily(fonts.mono);

// Each picture asked for, with its element, which holds it decoded.
const pictures = new Map<string, { img: HTMLImageElement; decoded: Promise<void> }>();

// Resolves once every face the document's stylesheets declare for the
// families has loaded, and every picture (by URL, data: URLs too) has
// loaded and decoded. A picture is fetched once however often it is asked
// for, and stays in the page's memory while the page runs, so that a mask
// or background naming it is drawn from the first frame. Main thread.
export function drawable({ families = [], images = [] }: { families?: readonly string[]; images?: readonly string[] }): Promise<void> {
  // A document without a font set or image decoding (a unit test's) has
  // nothing to wait for.
  const faces = document.fonts ? [...document.fonts] : [];
  const waits: Promise<unknown>[] = faces
    .filter((f) => families.includes(unquoted(f.family)))
    .map((f) => f.load());
  for (const url of typeof HTMLImageElement.prototype.decode === "function" ? images : []) {
    let picture = pictures.get(url);
    if (!picture) {
      const img = new Image();
      img.src = url;
      const loaded = new Promise((settled) => {
        img.addEventListener("load", settled);
        img.addEventListener("error", settled);
      });
      picture = { img, decoded: loaded.then(() => img.decode()).catch(() => undefined) };
      pictures.set(url, picture);
    }
    waits.push(picture.decoded);
  }
  return Promise.allSettled(waits).then(() => undefined);
}
