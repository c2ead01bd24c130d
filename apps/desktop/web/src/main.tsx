// The page's entry: the kit, the theme-mode default, the one query cache
// and the mount.
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { BrowserRouter } from "react-router";
import "./styles.css";
import "./kit/kit.css";
import { createKit, installKit } from "./kit/kit";
import { designConfig } from "./theme/tokens";
import { THEME_MODE_KEY, ThemeProvider } from "./theme/ThemeProvider";
import { queryClient } from "./bridge/queryClient";
import { App } from "./App";

const kit = createKit(designConfig);
installKit(kit);

try {
  if (!window.localStorage.getItem(THEME_MODE_KEY)) window.localStorage.setItem(THEME_MODE_KEY, "dark");
} catch {
  // Without storage the theme provider falls back on its own.
}

export function AppRoot() {
  return (
    <QueryClientProvider client={queryClient}>
      <BrowserRouter>
        <ThemeProvider>
          <App />
        </ThemeProvider>
      </BrowserRouter>
    </QueryClientProvider>
  );
}

createRoot(document.getElementById("root")!).render(<AppRoot />);
