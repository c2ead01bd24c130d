// The first views as the build draws them into the page's document: the
// kit's stylesheet and, for each theme, the loading view and the sign-in
// view as React renders them, each in a template that the first script
// shows (start/boot.ts).
import { renderToStaticMarkup } from "react-dom/server";
import type { ReactElement } from "react";
import { LoadingView, SignInView, Themed } from "../App";
import { createKit } from "../kit/kit";
import { designConfig } from "../theme/tokens";
import type { ResolvedTheme } from "../theme/mode";

const VIEWS: Record<string, () => ReactElement> = {
  loading: () => <LoadingView />,
  "sign-in": () => <SignInView onAuthenticated={() => undefined} />,
};

// The markup to put into the document's head and at the start of its body.
export function firstViews(): { head: string; body: string } {
  const head = `<style id="kit-theme">${createKit(designConfig).css}</style>`;
  const templates: string[] = [];
  for (const theme of ["dark", "light"] as ResolvedTheme[]) {
    for (const [name, view] of Object.entries(VIEWS)) {
      const markup = renderToStaticMarkup(<Themed theme={theme}>{view()}</Themed>);
      templates.push(`<template id="first-view-${name}-${theme}">${markup}</template>`);
    }
  }
  return { head, body: templates.join("\n") };
}
