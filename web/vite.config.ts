import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host embeds the build and serves it from memory, so the output is kept to a fixed set of
// files: index.html, placeholder.html, the icons from public/, and one script and one style
// sheet under assets/.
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
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
