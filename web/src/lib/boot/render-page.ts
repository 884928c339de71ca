// The single page as the build writes it: the boot watchdog's download address and the start-up
// locale rule go into the page itself, so that they work before (and without) any module.
import latinFont from "@fontsource-variable/plus-jakarta-sans/files/plus-jakarta-sans-latin-wght-normal.woff2?url";
import { buildSettings } from "$lib/config/app-config";
import { withLocaleRule } from "$lib/i18n/locale-rule";

// The typeface's Latin file, which every page's text needs (both languages' letters are in it),
// is fetched while the modules load: found only through the style sheet, it would come after the
// first page was laid out and make the browser draw that page again.
const fontPreload = `<link rel="preload" href="${latinFont}" as="font" type="font/woff2" crossorigin>`;

export function renderPage(html: string): string {
  return withLocaleRule(
    html.replaceAll("%sarvo.downloadPage%", buildSettings.downloadPageUrl).replaceAll("%sarvo.fontPreload%", fontPreload),
  );
}
