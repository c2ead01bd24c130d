// What a start knows of the last one: whether someone was signed in, in
// which case the first view chosen is most likely the main layout, so the
// first script loads the rest of the page, and that the main layout, beside
// check_auth instead of after the loading view has been drawn.
import { forgetScreen } from "./lastScreen";

const SIGNED_IN_KEY = "orvane-signed-in";

export function lastStartSignedIn(): boolean {
  try {
    return window.localStorage.getItem(SIGNED_IN_KEY) === "true";
  } catch {
    return false;
  }
}

// Kept for the next start: whether check_auth says someone is signed in.
export function rememberSignedIn(signedIn: boolean): void {
  try {
    if (signedIn) window.localStorage.setItem(SIGNED_IN_KEY, "true");
    else {
      window.localStorage.removeItem(SIGNED_IN_KEY);
      forgetScreen();
    }
  } catch {
    // The next start loads the layout after its first view, as a first start does.
  }
}
