import { defineConfig } from "vite";

// The main page. The splash files live in public/ and are copied as they
// are. QX_UI_OUT_DIR lets each build preset keep its own output.
export default defineConfig({
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: process.env.QX_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: { input: "index.html" },
  },
});
