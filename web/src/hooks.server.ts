// Used only while the build writes the single page (see renderPage).
import type { Handle } from "@sveltejs/kit";
import { renderPage } from "$lib/boot/render-page";

export const handle: Handle = ({ event, resolve }) => resolve(event, { transformPageChunk: ({ html }) => renderPage(html) });
