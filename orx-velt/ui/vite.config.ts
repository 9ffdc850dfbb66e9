import { defineConfig, loadEnv, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { configFromEnv, legalPageOrigins, nativeHttpScope } from "./src/shared/config";

/**
 * Writes "deployment.json" beside the build: the addresses the desktop
 * program's HTTP client may reach and the origins of the legal pages it may
 * show in a frame, derived from the same VITE_ORX_* settings
 * the UI is built with (the desktop program reads it from its embedded copy).
 */
const deployment = (mode: string): Plugin => ({
  name: "orx-deployment",
  apply: "build",
  generateBundle() {
    const c = configFromEnv(loadEnv(mode, process.cwd(), "VITE_ORX_"));
    const source = JSON.stringify({ nativeHttpScope: nativeHttpScope(c), legalPageOrigins: legalPageOrigins(c) }) + "\n";
    this.emitFile({ type: "asset", fileName: "deployment.json", source });
  },
});

export default defineConfig(({ mode }) => ({
  plugins: [react(), deployment(mode)],
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 4000 },
  test: { include: ["src/**/*.test.{ts,tsx}"], environment: "node", setupFiles: ["./vitest.setup.ts"] },
}) as never);
