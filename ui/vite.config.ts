/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The native host sends this policy with every page it serves; the development
// server and the preview send the same one, so that whatever the policy breaks
// shows up before the interface is embedded.
const contentSecurityPolicy =
  "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:18081 " +
  'http://127.0.0.1:18082 ws://127.0.0.1:1420; frame-src \'none\'; img-src \'self\' asset: data:; ' +
  "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; " +
  "frame-ancestors 'none'";

const securityHeaders = { 'Content-Security-Policy': contentSecurityPolicy };

// Nothing on the current screens attaches files yet, so the PDF loader is not
// reachable from the entry; emitting it as its own chunk keeps the PDF library
// and its worker in dist (served from our own origin). Drop this once the chat
// tab imports the loader.
function keepPdfLoader(): Plugin {
  const loader = fileURLToPath(new URL('./src/pdf/pdfLibrary.ts', import.meta.url));
  return {
    name: 'tolmak-keep-pdf-loader',
    apply: 'build',
    buildStart() {
      this.emitFile({ type: 'chunk', id: loader, name: 'pdf-loader', preserveSignature: 'exports-only' });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [keepPdfLoader()],
  oxc: { jsx: { runtime: 'automatic', importSource: 'react' } },
  server: { host: '127.0.0.1', port: 1420, strictPort: true, headers: securityHeaders },
  preview: { host: '127.0.0.1', port: 1420, strictPort: true, headers: securityHeaders },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Everything ships as files of our own origin; nothing becomes a data: URL.
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
