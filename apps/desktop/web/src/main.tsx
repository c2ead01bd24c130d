// The rest of the page, loaded by the first script (start/boot.ts): the
// kit, the one query cache, and the mount, which takes over the first view
// the first script showed; then the later screens, loaded after the first
// view.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { QueryClientProvider } from "@tanstack/react-query";
import { createKit, installKit, revealKeyboardFocus } from "./kit/kit";
import { designConfig } from "./theme/tokens";
import { ThemeProvider } from "./theme/ThemeProvider";
import { queryClient } from "./bridge/queryClient";
import { authStatusQuery, latestScanQuery } from "./bridge/queries";
import { App, loadMainLayout, loadOnboarding, preloadScreens } from "./App";
import { authQueryFn, copyOnScreen, takeOver } from "./start/handoff";
import { lastStartSignedIn } from "./start/lastStart";

const kit = createKit(designConfig);
installKit(kit);
revealKeyboardFocus();

// The two answers that choose the first view are asked for before React's
// first render rather than after it; the root's queries find them in the
// cache or on their way. The first script has asked check_auth already.
const authAnswered = queryClient.prefetchQuery({ ...authStatusQuery, queryFn: authQueryFn });
const scanAsked = queryClient.prefetchQuery(latestScanQuery);
// Signed in last time, the main layout most likely comes first: it loads
// beside check_auth.
if (lastStartSignedIn()) void loadMainLayout().catch(() => undefined);

export function AppRoot() {
  return (
    <QueryClientProvider client={queryClient}>
      <ThemeProvider>
        <App />
      </ThemeProvider>
    </QueryClientProvider>
  );
}

// An answer the first script has already seen is in the cache before the
// first render, so that the render draws the view already on screen; a
// failed one is asked again while the loading view shows.
// Over the copy of the last main layout, the render waits for both answers,
// so that what replaces the copy is the layout with the scan, not the
// loading view.
if (await copyOnScreen()) await Promise.allSettled([authAnswered, scanAsked]);
else await Promise.race([authAnswered, new Promise((r) => setTimeout(r, 0))]);

const container = document.getElementById("root")!;
function mount() {
  const carryOver = takeOver(container);
  flushSync(() => createRoot(container).render(<AppRoot />));
  carryOver(flushSync);
}
// Signed in, the first render draws the main layout, once its modules are
// in, rather than the loading view again. Not awaited here: those modules
// share code with this one, whose evaluation they would wait for.
if (queryClient.getQueryData(authStatusQuery.queryKey)?.authenticated === true)
  void loadMainLayout().catch(() => undefined).then(mount);
else mount();

// The views and screens behind the sign-in load once the view that
// check_auth chose is on screen, not while it is drawn (a view or screen
// that is asked for sooner loads at once).
function preloadViews() {
  void loadOnboarding().catch(() => undefined);
  void loadMainLayout().then(preloadScreens).catch(() => undefined);
}
void authAnswered.then(() => requestAnimationFrame(() => setTimeout(preloadViews, 0)));
