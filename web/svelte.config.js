import adapter from "@sveltejs/adapter-static";
import { vitePreprocess } from "@sveltejs/vite-plugin-svelte";

const out = process.env.SARVO_WEB_OUT || "build";
// SvelteKit's working folder: the client and server halves of a build meet there before the
// adapter writes the pages, so a build beside another (a package's, the journeys') takes its own.
const kitDir = process.env.SARVO_WEB_KIT_DIR || ".svelte-kit";

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: "200.html", strict: true }),
    // Public settings that land in /_app/env.js: only the crash-report address and environment.
    env: { publicPrefix: "PUBLIC_CRASH_REPORT_" },
    output: { bundleStrategy: "split" },
    outDir: kitDir,
  },
};

export default config;
