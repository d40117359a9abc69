/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Relative asset paths: the desktop shell serves dist/ from its own URI scheme.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: new URL("./index.html", import.meta.url).pathname,
        pill: new URL("./pill.html", import.meta.url).pathname,
      },
      output: {
        // One chunk per interface language (its base table and every page's),
        // fetched only when that language is chosen; English stays in the
        // shared chunk as the fallback.
        manualChunks(id) {
          const m = /\/i18n\/locales\/(?:[^/]+\/)?([a-z]+)\.ts$/.exec(id);
          return m && m[1] !== "en" ? `locale-${m[1]}` : undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["tests/unit/setup.ts"],
  },
});
