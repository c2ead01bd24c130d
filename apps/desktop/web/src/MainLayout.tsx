// The main layout behind the sign-in: the sidebar and the content column of
// the screens routed by the window's address. It is loaded apart from the
// page's first script, with the router, the sidebar's icons and the update
// client, so that a start that shows the sign-in screen does not parse them
// first. No other view routes: the address stays as it is while they show.
import { BrowserRouter, Route, Routes, useLocation } from "react-router";
import { XStack, YStack, sp } from "./kit/controls";
import { ROUTES } from "./nav";
import { Sidebar, type SidebarProps } from "./components/Sidebar";
import { LOGO_URL } from "./components/AppLogo";
import { BODY_FONT, MONO_FONT, drawable } from "./kit/drawable";

// The layout's module is in once the sidebar's fonts and logo are, so that
// the layout's first frame is its finished one.
await drawable({ families: [BODY_FONT, MONO_FONT], images: [LOGO_URL] });

// The widest the screens are drawn: in a wide window they stand in the
// middle of the content column.
export const CONTENT_MAX_WIDTH = 960;

export { loadScreen, preloadScreens } from "./nav";

export function MainLayout(props: SidebarProps) {
  return (
    <BrowserRouter>
      <Routed {...props} />
    </BrowserRouter>
  );
}

function Routed(props: SidebarProps) {
  const { pathname } = useLocation();
  return (
    <XStack flex={1} style={{ height: "100vh", background: "var(--background)" }} testID="view-main">
      <Sidebar {...props} />
      {/* A column of its own per path, so that each screen starts at the top. */}
      <YStack key={pathname} flex={1} style={{ padding: `${sp("$5")} ${sp("$6")}`, overflowY: "auto" }} testID="content">
        <YStack style={{ flex: "1 0 auto", width: "100%", maxWidth: CONTENT_MAX_WIDTH, alignSelf: "center" }}>
          <Routes>
            {ROUTES.map(({ path, screen: Screen }) => (
              <Route key={path} path={path} element={<Screen />} />
            ))}
          </Routes>
        </YStack>
      </YStack>
    </XStack>
  );
}
