// The page's first script. It puts the first view the build drew into the
// document on screen (the loading view, then the sign-in view once
// check_auth says nobody is signed in), and loads the rest of the page only
// once that view has been drawn, so that the first screen waits for none
// of it.
// The first views' stylesheets come with this script, not with the rest.
import "../styles.css";
import "../kit/kit.css";
import "../screens/screens.css";
import { paintDocument, readStoredMode, resolveTheme, seedStoredMode, systemScheme } from "../theme/mode";
import { BODY_FONT, MONO_FONT, drawable } from "../kit/drawable";
import { LOGO_URL } from "../components/AppLogo";
import { askAuth, recordClicks, settleCopy } from "./handoff";
import { lastStartSignedIn } from "./lastStart";
import { lastScreen } from "./lastScreen";

seedStoredMode();
const theme = resolveTheme(readStoredMode(), systemScheme());
paintDocument(theme);

const root = document.getElementById("root")!;

// Shows the drawn view; false when the document has none (the page's
// development server draws none).
function show(view: "loading" | "sign-in"): boolean {
  const drawn = document.getElementById(`first-view-${view}-${theme}`);
  if (!(drawn instanceof HTMLTemplateElement)) return false;
  root.replaceChildren(drawn.content.cloneNode(true));
  return true;
}

function loadPage() {
  void import("../main");
}

if (show("loading")) {
  recordClicks(root);
  const asked = askAuth();
  // The sign-in view is shown once its font and the logo are in, while
  // check_auth is asked, so that its first frame is its finished one.
  const signInDrawable = drawable({ families: [BODY_FONT], images: [LOGO_URL] });
  // Signed in last time: the main layout is most likely what comes next.
  const early = lastStartSignedIn();
  // and the main layout as it was last drawn is shown at once, once its
  // stylesheets, fonts and pictures are in, unless check_auth has said
  // nobody is signed in by then.
  const copy = early ? lastScreen(theme) : null;
  let signedOutSeen = false;
  settleCopy(
    copy
      ? copy.ready
          .then(() => drawable({ families: [BODY_FONT, MONO_FONT], images: copy.images }))
          .then(() => {
            if (signedOutSeen) return false;
            root.replaceChildren(copy.screen);
            return true;
          })
      : Promise.resolve(false),
  );
  if (early) loadPage();
  void asked
    .then((who) => who?.authenticated !== true, () => false)
    .then(async (signedOut) => {
      if (signedOut) {
        signedOutSeen = true;
        await signInDrawable;
        show("sign-in");
      }
      // The callback runs before the frame that draws the view, the
      // time-out after it.
      if (!early) requestAnimationFrame(() => setTimeout(loadPage, 0));
    });
} else {
  settleCopy(Promise.resolve(false));
  askAuth().catch(() => undefined);
  loadPage();
}
