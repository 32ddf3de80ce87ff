import { defineConfig } from "vitest/config";

// Browser tests: one file per run (ctest starts each in its own network namespace), tests in order.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    // Hang guards only: a test waits for each thing it expects at most HANG_GUARD_MS (the harness),
    // and a whole test or hook, Core and Chromium starts included, at most five minutes.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
