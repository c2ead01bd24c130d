// What a start knows of the last one: whether someone was signed in, in
// which case the first view chosen is most likely the main layout, so the
// first script loads the rest of the page, and that the main layout, beside
// check_auth instead of after the loading view has been drawn.
import { forgetScreen } from "./lastScreen";
import { readStored, store } from "../storage";

const SIGNED_IN_KEY = "orvane-signed-in";

export function lastStartSignedIn(): boolean {
  return readStored(SIGNED_IN_KEY) === "true";
}

// Kept for the next start: whether check_auth says someone is signed in.
export function rememberSignedIn(signedIn: boolean): void {
  // Without storage the next start loads the layout after its first view, as a first start does.
  store(SIGNED_IN_KEY, signedIn ? "true" : null);
  if (!signedIn) forgetScreen();
}
