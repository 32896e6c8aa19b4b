/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { serveMockFile } from './e2e/mock-files';

export default defineConfig({
  // Relative asset URLs: the shell serves the page from its own scheme, not from "/".
  base: './',
  esbuild: { jsx: 'automatic' },
  // The browser preview's map reads its archives from here; the built page carries none of them.
  plugins: [
    {
      name: 'mock-files',
      configureServer(server) {
        server.middlewares.use((req, res, next) => {
          if (!serveMockFile(req, res)) next();
        });
      },
      configurePreviewServer(server) {
        server.middlewares.use((req, res, next) => {
          if (!serveMockFile(req, res)) next();
        });
      },
    },
  ],
  server: { port: 5180, strictPort: true },
  preview: { port: 5180, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 and WebView2 both run ES2020 natively.
    target: 'es2020',
    // No inline polyfill and no preload list: the page has only a few lazy modules,
    // and each depends on nothing but the main script.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The map library's own chunk (about 1 MB, 230 KB compressed) loads only when a map opens.
    chunkSizeWarningLimit: 1100,
  },
  test: {
    include: ['tests/**/*.test.{ts,tsx}'],
    environment: 'node',
    restoreMocks: true,
  },
});
