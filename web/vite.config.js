import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The server embeds dist/ and serves it at "/": assets must be addressed by absolute path,
// and hashed names let it cache them for a year.
export default defineConfig({
  plugins: [react()],
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
    rolldownOptions: {
      output: {
        // Libraries change less often than pages: one vendor script, cached across releases.
        codeSplitting: {
          groups: [{ name: 'vendor', test: /node_modules/ }],
        },
      },
    },
  },
  server: {
    // `npm run dev` talks to a server started by `make run`.
    proxy: {
      '/admin/api': 'http://localhost:8080',
      '/api': 'http://localhost:8080',
      '/health': 'http://localhost:8080',
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{js,jsx}'],
  },
});
