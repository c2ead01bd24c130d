// The page's lint: the recommended JavaScript and TypeScript rules and the
// rules of hooks, over the sources, the page driver and the browser tests.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["node_modules/", "../build/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // The browser tests and the page driver run in Node and, through evaluate,
    // in the page.
    files: ["tests/**/*.mjs", "driver/**/*.mjs", "*.config.{js,ts}"],
    languageOptions: {
      globals: {
        console: "readonly", process: "readonly", window: "readonly", document: "readonly", navigator: "readonly",
        localStorage: "readonly", sessionStorage: "readonly", getComputedStyle: "readonly", innerWidth: "readonly",
        innerHeight: "readonly", structuredClone: "readonly", setTimeout: "readonly", URL: "readonly", Event: "readonly",
        NodeFilter: "readonly", MutationObserver: "readonly", requestAnimationFrame: "readonly", __stand: "readonly",
      },
    },
  },
  {
    // The page's checks that run inside the page alone, as one expression.
    files: ["driver/**/*.js"],
    languageOptions: {
      globals: {
        document: "readonly", getComputedStyle: "readonly", innerWidth: "readonly", innerHeight: "readonly",
        createImageBitmap: "readonly", Blob: "readonly", atob: "readonly",
      },
    },
    rules: { "@typescript-eslint/no-unused-expressions": "off" },
  },
);
