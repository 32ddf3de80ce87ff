import { defineConfig } from "vitest/config";

// Logic tests: no browser, no Core unless the test starts one.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // Hang guards only: starting an AddressSanitizer Core on a busy machine takes a while, and a
    // test waits for what it expects at most HANG_GUARD_MS (the browser harness).
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
