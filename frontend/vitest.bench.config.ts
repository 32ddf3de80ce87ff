import { defineConfig } from "vitest/config";

// Measurements of the built page against a built Core (not part of ctest), from frontend/:
//   CORE_EXECUTABLE=../build/release/core/src/core FRONTEND_DIST=../build/release/frontend/dist \
//   ../core/tests/blackbox/netns.sh ../scripts/node22 node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts
export default defineConfig({
  test: {
    include: ["bench/**/*.bench-run.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
