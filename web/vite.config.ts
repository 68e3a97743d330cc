import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host embeds the build and serves it from memory: index.html, placeholder.html, the icons
// from public/, one style sheet and the scripts under assets/. The first script holds what the
// connect screen and the workspace's frame draw; the chat, the Markdown renderer and the panels
// are chunks of their own, loaded when they are first shown (see lib/lazy-module.ts).
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 100_000,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
