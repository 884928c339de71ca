import adapter from "@sveltejs/adapter-static";
import { vitePreprocess } from "@sveltejs/vite-plugin-svelte";

const out = process.env.SARVO_WEB_OUT || "build";

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: "200.html", strict: true }),
    // Public settings that land in /_app/env.js: only the crash-report address and environment.
    env: { publicPrefix: "PUBLIC_CRASH_REPORT_" },
    output: { bundleStrategy: "split" },
  },
};

export default config;
