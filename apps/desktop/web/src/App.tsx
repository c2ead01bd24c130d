// The page's root: which of four views fills the window, and the
// configuration sync after each sign-in.
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useAuditUpdates, useInvokeMutation } from "./bridge/hooks";
import { authStatusQuery, latestScanQuery } from "./bridge/queries";
import { KitProvider, Spinner, Theme, YStack } from "./kit/controls";
import { useAppTheme } from "./theme/ThemeProvider";
import { syncConfigs } from "./configSync";
import { loadable } from "./loadable";
import { readStored, store } from "./storage";
import { rememberSignedIn } from "./start/lastStart";
import { keepScreenWhileShown } from "./start/lastScreen";
import { SignInScreen } from "./screens/SignInScreen";
import type { ScanResult, WhoamiResult } from "./records";
import type { SidebarProps } from "./components/Sidebar";
import type { ResolvedTheme } from "./theme/mode";

// The views a signed-in user sees come in modules of their own, loaded when
// shown or once the first view is up (see main.tsx), so that the first
// script holds only what the sign-in screen needs. The main layout counts
// as loaded once the screen of the window's address is in too, so that the
// two are drawn together.
const mainLayout = loadable((): Promise<ComponentType<SidebarProps>> =>
  import("./MainLayout").then(async (m) => {
    await m.loadScreen(window.location.pathname);
    return m.MainLayout;
  }),
);
const onboarding = loadable(() => import("./screens/OnboardingScreen").then((m) => m.OnboardingScreen));
export const loadMainLayout = () => mainLayout.load();
export const loadOnboarding = () => onboarding.load();
export const preloadScreens = () => import("./MainLayout").then((m) => m.preloadScreens());

export const ONBOARDED_KEY = "orvane-onboarded";

function readOnboarded(): boolean {
  return readStored(ONBOARDED_KEY) === "true";
}

export type View = "loading" | "onboarding" | "main" | "sign-in";

export interface ViewInputs {
  authLoading: boolean;
  auth: WhoamiResult | null | undefined;
  scanLoading: boolean;
  scan: ScanResult | null | undefined;
  onboarded: boolean;
  // A client has been configured from the onboarding view since the last
  // sign-in: the view stays until it is completed, whatever the audits after
  // its configurations find.
  configuring?: boolean;
}

export function chooseView({ authLoading, auth, scanLoading, scan, onboarded, configuring = false }: ViewInputs): View {
  const isAuthenticated = auth?.authenticated === true;
  const hasConfiguredClient = (scan?.summary?.configured_count ?? 0) > 0;
  if (authLoading || (isAuthenticated && scanLoading)) return "loading";
  if (isAuthenticated && !onboarded && (configuring || !hasConfiguredClient)) return "onboarding";
  if (isAuthenticated) return "main";
  return "sign-in";
}

// A view fills the window exactly: the body never scrolls, so whatever
// may be taller scrolls inside the view.
const fullWindow = { height: "100vh", background: "var(--background)" } as const;
const waiting = { ...fullWindow, alignItems: "center", justifyContent: "center" } as const;

// The two views a start can show first. The build draws them into the
// page's document (start/firstViews.tsx), so they are on screen before the
// script that renders them again has run: what they draw depends on the
// theme alone.
export function Themed({ theme, children }: { theme: ResolvedTheme; children: ReactNode }) {
  return (
    <KitProvider defaultTheme={theme}>
      <Theme name={theme}>{children}</Theme>
    </KitProvider>
  );
}

export function LoadingView() {
  return (
    <YStack flex={1} style={waiting} testID="view-loading">
      <Spinner color="$color9" />
    </YStack>
  );
}

export function SignInView({ onAuthenticated }: { onAuthenticated: () => void }) {
  return (
    <YStack flex={1} style={{ ...fullWindow, overflowY: "auto" }} testID="view-sign-in">
      <SignInScreen onAuthenticated={onAuthenticated} />
    </YStack>
  );
}

export function App() {
  const { resolvedTheme } = useAppTheme();
  const qc = useQueryClient();
  const auth = useQuery(authStatusQuery);
  const scan = useQuery(latestScanQuery);
  const logout = useInvokeMutation("logout", { invalidateKeys: [authStatusQuery.queryKey] });
  // Every finished audit reaches the cache, whichever view shows.
  useAuditUpdates();
  const [onboarded, setOnboarded] = useState(readOnboarded);
  const [configuring, setConfiguring] = useState(false);

  const isAuthenticated = auth.data?.authenticated === true;
  const view = chooseView({
    authLoading: auth.isLoading,
    auth: auth.data,
    scanLoading: scan.isLoading,
    scan: scan.data,
    onboarded,
    configuring,
  });
  // A sign-out forgets what onboarding did.
  if (!isAuthenticated && configuring) setConfiguring(false);

  const authKnown = auth.data !== undefined;
  useEffect(() => {
    if (authKnown) rememberSignedIn(isAuthenticated);
  }, [authKnown, isAuthenticated]);

  const wasAuthenticated = useRef(false);
  useEffect(() => {
    if (isAuthenticated && !wasAuthenticated.current) void syncConfigs();
    wasAuthenticated.current = isAuthenticated;
  }, [isAuthenticated]);

  const MainLayout = mainLayout.useLoaded(view === "main");
  const OnboardingScreen = onboarding.useLoaded(view === "onboarding");

  // The main layout with a scan drawn is kept for the next start to show
  // at once (start/lastScreen.ts).
  const keepable = view === "main" && MainLayout !== null && scan.data != null;
  useEffect(() => {
    const root = document.getElementById("root");
    if (keepable && root) return keepScreenWhileShown(root, resolvedTheme);
  }, [keepable, resolvedTheme]);

  const onLogout = useCallback(() => logout.mutate({}), [logout]);
  const onAuthenticated = useCallback(() => {
    void qc.invalidateQueries({ queryKey: authStatusQuery.queryKey });
    void qc.invalidateQueries({ queryKey: latestScanQuery.queryKey });
  }, [qc]);
  const onConfigureStart = useCallback(() => setConfiguring(true), []);
  const onComplete = useCallback(() => {
    store(ONBOARDED_KEY, "true");
    setOnboarded(true);
  }, []);

  let body;
  switch (view) {
    case "loading":
      body = <LoadingView />;
      break;
    case "onboarding":
      body = (
        <YStack flex={1} style={fullWindow} testID="view-onboarding">
          {OnboardingScreen && <OnboardingScreen onConfigureStart={onConfigureStart} onComplete={onComplete} />}
        </YStack>
      );
      break;
    case "main":
      // Until the layout's module is in, the loading view's spinner stays.
      body = MainLayout ? (
        <MainLayout
          email={auth.data?.email || ""}
          orgId={auth.data?.org_id || ""}
          orgName={auth.data?.org_name || ""}
          onLogout={onLogout}
        />
      ) : (
        <YStack flex={1} style={waiting}>
          <Spinner color="$color9" />
        </YStack>
      );
      break;
    default:
      body = <SignInView onAuthenticated={onAuthenticated} />;
  }

  return <Themed theme={resolvedTheme}>{body}</Themed>;
}
