import { defineConfig, loadEnv, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { configFromEnv, nativeHttpScope } from "./src/config";

/**
 * Writes "deployment.json" beside the build: the addresses the desktop
 * program's HTTP client may reach, derived from the same VITE_ORX_* settings
 * the UI is built with (the desktop program reads it from its embedded copy).
 */
const deployment = (mode: string): Plugin => ({
  name: "orx-deployment",
  apply: "build",
  generateBundle() {
    const scope = nativeHttpScope(configFromEnv(loadEnv(mode, process.cwd(), "VITE_ORX_")));
    this.emitFile({ type: "asset", fileName: "deployment.json", source: JSON.stringify({ nativeHttpScope: scope }) + "\n" });
  },
});

export default defineConfig(({ mode }) => ({
  plugins: [react(), deployment(mode)],
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 4000 },
  test: { include: ["src/**/*.test.ts"], environment: "node", setupFiles: ["./vitest.setup.ts"] },
}) as never);
