import { defineConfig } from 'vitest/config';

// The page tests against the real program (tests/program/): HOSTDESK_EXE names
// the executable, which embeds its own build of the page. One file at a time,
// one program at a time.
export default defineConfig({
  test: {
    include: ['tests/program/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
