import { defineConfig } from "vite";

// The shell's injected script interface, one classic script.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: process.env.QX_UI_OUT_DIR ?? "dist",
    emptyOutDir: false,
    lib: { entry: "src/bridge.ts", formats: ["iife"], name: "qxShellBridge", fileName: () => "__qx/bridge.js" },
  },
});
