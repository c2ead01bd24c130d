import { createServer, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The production document carries the first views drawn by React at build
// time (src/start/firstViews.tsx), so that the first screen is on it before
// the page's script has loaded.
function firstViews(): Plugin {
  let root = "";
  return {
    name: "orvane-first-views",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    async transformIndexHtml(html) {
      const server = await createServer({
        configFile: false,
        root,
        logLevel: "error",
        appType: "custom",
        server: { middlewareMode: true, hmr: false, ws: false },
        plugins: [react()],
      });
      try {
        const mod = await server.ssrLoadModule("/src/start/firstViews.tsx");
        const { head, body } = mod.firstViews() as { head: string; body: string };
        const root = '<div id="root"></div>';
        if (!html.includes(root) || !html.includes("</head>")) throw new Error("index.html: no </head> or empty root to draw the first views into");
        return html.replace("</head>", `${head}\n</head>`).replace(root, `${body}\n${root}`);
      } finally {
        await server.close();
      }
    },
  };
}

// The production build goes to ../build, which the desktop's own build
// embeds as it stands: index.html, favicon.svg and assets/ with hashed names.
export default defineConfig({
  plugins: [react(), firstViews()],
  base: "/",
  build: {
    outDir: "../build",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    // A test waits for what it needs; these bounds only end one that hangs,
    // and no load on a busy machine comes near them.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
