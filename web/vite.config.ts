/// <reference types="vitest/config" />
import { paraglideVitePlugin } from "@inlang/paraglide-js";
import { sveltekit } from "@sveltejs/kit/vite";
import { defineConfig } from "vite";
import { buildSettings, programVersion } from "./scripts/build-settings.mjs";

const settings = buildSettings(process.env);
const version = programVersion();

export default defineConfig({
  plugins: [
    paraglideVitePlugin({
      project: "./project.inlang",
      outdir: "./src/lib/paraglide",
      // Until the locale store takes over, messages follow the runtime's own cookie, else English.
      strategy: ["cookie", "baseLocale"],
      disableAsyncLocalStorage: true,
      emitGitIgnore: false,
      emitPrettierIgnore: false,
    }),
    sveltekit(),
  ],
  define: {
    __SARVO_SETTINGS__: JSON.stringify(settings),
    __SARVO_VERSION__: JSON.stringify(version),
  },
  build: {
    // The page policy admits no inline or data: scripts; keep every module a file.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "happy-dom",
    globals: true,
    restoreMocks: true,
    // Cold module loads of a busy 2-core machine can take seconds (also in a beforeAll that warms
    // the module graph); no test waits on real time.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    setupFiles: ["tests/unit/setup.ts"],
  },
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
});
