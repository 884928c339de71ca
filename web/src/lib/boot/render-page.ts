// The single page as the build writes it: the boot watchdog's download address and the start-up
// locale rule go into the page itself, so that they work before (and without) any module.
import { buildSettings } from "$lib/config/app-config";
import { withLocaleRule } from "$lib/i18n/locale-rule";

export function renderPage(html: string): string {
  return withLocaleRule(html.replaceAll("%sarvo.downloadPage%", buildSettings.downloadPageUrl));
}
