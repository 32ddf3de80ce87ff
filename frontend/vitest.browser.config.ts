import { defineConfig } from "vitest/config";

// Browser tests: one file per run (ctest starts each in its own network namespace), tests in order.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 20000,
    hookTimeout: 60000,
  },
});
