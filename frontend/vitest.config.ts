import { defineConfig } from "vitest/config";

// Logic tests: no browser, no Core unless the test starts one.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    testTimeout: 20000,
    // Starting an AddressSanitizer Core on a busy machine takes a while.
    hookTimeout: 60000,
  },
});
