import { defineConfig } from "vitest/config";

// Unit tests only; the end-to-end tests in e2e/ run with node --test.
export default defineConfig({
  test: { include: ["src/**/*.test.ts"] },
});
