import { defineConfig } from 'vitest/config';

// The page tests in a real chromium against the stand-in panel (tests/browser/).
// They need the built dist/: `npm run test:browser` builds first.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
