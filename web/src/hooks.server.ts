// Used only while the build writes the single page: the boot watchdog's download address is
// written into the page itself so that it works when every module failed to load.
import type { Handle } from "@sveltejs/kit";
import { buildSettings } from "$lib/config/app-config";

export const handle: Handle = ({ event, resolve }) =>
  resolve(event, {
    transformPageChunk: ({ html }) => html.replaceAll("%sarvo.downloadPage%", buildSettings.downloadPageUrl),
  });
