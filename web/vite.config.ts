import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build output is embedded into the program as four files: index.html,
// one script bundle, one style sheet and the brand icon. Keep it that way:
// no code splitting, no inline scripts (the content policy forbids them).
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Role queries are slow on a loaded machine; this only guards against a hang.
    testTimeout: 120000,
    setupFiles: ['tests/setup.ts'],
  },
});
