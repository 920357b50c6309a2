import { defineConfig } from "vitest/config";

// One JS module, one stylesheet, the pdf.js worker and the logo: everything the
// window needs, served from memory by the app:// scheme.
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "eslint/**/*.test.mjs"],
  },
});
