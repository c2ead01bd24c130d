import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The production build goes to ../build, which the desktop's own build
// embeds as it stands: index.html, favicon.svg and assets/ with hashed names.
export default defineConfig({
  plugins: [react()],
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
  },
});
