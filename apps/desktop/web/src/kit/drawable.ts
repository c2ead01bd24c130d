// What a view needs in before its first frame, so that the frame that first
// shows it is already the finished one: the faces of its fonts and its
// pictures. A face or a picture that fails to load counts as in (the view
// is drawn without it rather than never).
import { fonts } from "../theme/tokens";

// The first family of a font stack, unquoted: the one the page carries.
function carriedFamily(stack: string): string {
  return stack.split(",")[0].trim().replace(/^['"]|['"]$/g, "");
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
    .filter((f) => families.includes(f.family.replace(/^['"]|['"]$/g, "")))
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
