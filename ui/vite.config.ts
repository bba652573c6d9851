import { defineConfig } from 'vitest/config';

// No framework plugin: the JSX transform is told to import from preact.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Keep the logo as its own file under /assets/ instead of inlining it.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // The machine is shared: a page test can wait its turn for a while.
    testTimeout: 20_000,
  },
});
