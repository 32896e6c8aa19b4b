/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

export default defineConfig({
  // Relative asset URLs: the shell serves the page from its own scheme, not from "/".
  base: './',
  esbuild: { jsx: 'automatic' },
  server: { port: 5180, strictPort: true },
  preview: { port: 5180, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 and WebView2 both run ES2020 natively.
    target: 'es2020',
    // No inline polyfill and no preload list: the page has only two lazy modules,
    // and both depend on nothing but the main script.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/**/*.test.{ts,tsx}'],
    environment: 'node',
    restoreMocks: true,
  },
});
