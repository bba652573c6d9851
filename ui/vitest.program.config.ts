import { defineConfig } from 'vitest/config';

// The page tests against the real program (tests/program/): HOSTDESK_EXE names
// the executable, which embeds its own build of the page. One file at a time,
// one program at a time. The tests in tests/program/netns/ need a router:
// they run only inside tests/support/netns_run.sh, and only they run there.
const inNamespaces = !!process.env.HOSTDESK_NETNS_LAN;

export default defineConfig({
  test: {
    include: inNamespaces ? ['tests/program/netns/**/*.test.ts'] : ['tests/program/**/*.test.ts'],
    exclude: inNamespaces ? [] : ['tests/program/netns/**'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
