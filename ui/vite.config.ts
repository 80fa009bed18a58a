/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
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

// The PDF library's packed character maps, served from our own origin under
// /pdf-cmaps/ (the extraction's cMapUrl): copied into the build, and served
// from node_modules by the development server.
const cMapDirectory = fileURLToPath(new URL('./node_modules/pdfjs-dist/cmaps/', import.meta.url));
const cMapPrefix = '/pdf-cmaps/';

function pdfCharacterMaps(): Plugin {
  return {
    name: 'tolmak-pdf-character-maps',
    generateBundle() {
      for (const name of readdirSync(cMapDirectory).sort()) {
        if (!name.endsWith('.bcmap')) continue;
        this.emitFile({
          type: 'asset',
          fileName: `${cMapPrefix.slice(1)}${name}`,
          source: readFileSync(join(cMapDirectory, name)),
        });
      }
    },
    configureServer(server) {
      server.middlewares.use(cMapPrefix, (request, response, next) => {
        const name = (request.url ?? '').replace(/^\//, '').split('?')[0] ?? '';
        if (!/^[A-Za-z0-9._-]+\.bcmap$/.test(name)) return next();
        try {
          response.setHeader('Content-Type', 'application/octet-stream');
          response.end(readFileSync(join(cMapDirectory, name)));
        } catch {
          next();
        }
      });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [pdfCharacterMaps()],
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
