// The page's entry: the kit, the theme-mode default, the one query cache,
// the mount, and the later screens loaded after the first view.
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./styles.css";
import "./kit/kit.css";
import { createKit, installKit } from "./kit/kit";
import { designConfig } from "./theme/tokens";
import { THEME_MODE_KEY, ThemeProvider } from "./theme/ThemeProvider";
import { queryClient } from "./bridge/queryClient";
import { authStatusQuery, latestScanQuery } from "./bridge/queries";
import { App, loadMainLayout, loadOnboarding } from "./App";

const kit = createKit(designConfig);
installKit(kit);

try {
  if (!window.localStorage.getItem(THEME_MODE_KEY)) window.localStorage.setItem(THEME_MODE_KEY, "dark");
} catch {
  // Without storage the theme provider falls back on its own.
}

// The two answers that choose the first view are asked for before React's
// first render rather than after it, so that quillet runs while the page
// renders; the root's queries find them in the cache or on their way.
const authAnswered = queryClient.prefetchQuery(authStatusQuery);
void queryClient.prefetchQuery(latestScanQuery);

export function AppRoot() {
  return (
    <QueryClientProvider client={queryClient}>
      <ThemeProvider>
        <App />
      </ThemeProvider>
    </QueryClientProvider>
  );
}

createRoot(document.getElementById("root")!).render(<AppRoot />);

// The views and screens behind the sign-in load once the view that
// check_auth chose is on screen, not while it is drawn (a view or screen
// that is asked for sooner loads at once).
function preloadViews() {
  void loadOnboarding().catch(() => undefined);
  void loadMainLayout().then((m) => m.preloadScreens(), () => undefined);
}
void authAnswered.then(() => requestAnimationFrame(() => setTimeout(preloadViews, 0)));
