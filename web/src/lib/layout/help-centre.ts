// Where the help centre lives: "/fr/aide/" or "/en/help/" under the service's public origin in
// the desktop shell (an https host of the service's own domain), under the page's origin in a
// browser.

export type HelpCentreTarget = { url: string; error?: undefined } | { url?: undefined; error: string };

export const HELP_ORIGIN_MISSING = "The public help origin is not configured.";
export const HELP_ORIGIN_REFUSED = "The public help origin must be an HTTPS Sarvo host.";

export function helpPath(locale: string): string {
  return locale === "fr" ? "/fr/aide/" : "/en/help/";
}

export function helpCentreTarget(options: {
  desktop: boolean;
  locale: string;
  serviceOrigin: string;
  serviceDomain: string;
  pageOrigin: string;
}): HelpCentreTarget {
  const path = helpPath(options.locale);
  if (!options.desktop) return { url: `${options.pageOrigin.replace(/\/+$/, "")}${path}` };
  if (!options.serviceOrigin) return { error: HELP_ORIGIN_MISSING };
  let origin: URL;
  try {
    origin = new URL(options.serviceOrigin);
  } catch {
    return { error: HELP_ORIGIN_REFUSED };
  }
  const domain = options.serviceDomain.toLowerCase().replace(/^\.+|\.+$/g, "");
  const host = origin.hostname.toLowerCase();
  const onDomain = domain !== "" && (host === domain || host.endsWith(`.${domain}`));
  if (origin.protocol !== "https:" || !onDomain || origin.username || origin.password) return { error: HELP_ORIGIN_REFUSED };
  return { url: `${origin.origin}${path}` };
}
