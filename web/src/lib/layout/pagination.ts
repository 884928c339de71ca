// The page number of a list in its address (`page`), and the page buttons of a list.

/** The page asked for: absent is 1, a positive whole number is itself, anything else is null. */
export function parsePageParam(value: string | null): number | null {
  if (value === null) return 1;
  if (!/^[1-9]\d*$/.test(value)) return null;
  const page = Number(value);
  return Number.isSafeInteger(page) ? page : null;
}

/** The same address without its `page` parameter, other parameters kept. */
export function withoutPage(url: URL): string {
  const params = new URLSearchParams(url.search);
  params.delete("page");
  const query = params.toString();
  return url.pathname + (query ? `?${query}` : "");
}

/** The list's address at page `n`: page 1 carries no parameter. */
export function pageHref(url: URL, n: number): string {
  const params = new URLSearchParams(url.search);
  if (n <= 1) params.delete("page");
  else params.set("page", String(n));
  const query = params.toString();
  return url.pathname + (query ? `?${query}` : "");
}

export function totalPages(count: number, pageSize: number): number {
  return Math.max(1, Math.ceil((Number.isFinite(count) ? count : 0) / pageSize));
}

export type PageButton = number | "gap";

/** First, last, the current page and its neighbours, with a gap mark where pages are left out. */
export function pageButtons(current: number, total: number): PageButton[] {
  const wanted = new Set([1, total, current - 1, current, current + 1].filter((n) => n >= 1 && n <= total));
  const sorted = [...wanted].sort((a, b) => a - b);
  const out: PageButton[] = [];
  for (const n of sorted) {
    const previous = out[out.length - 1];
    if (typeof previous === "number" && n - previous > 1) out.push("gap");
    out.push(n);
  }
  return out;
}

type NavigationEnds = { from: { url: URL } | null; to: { url: URL } | null };

/**
 * Whether a list is moving within itself (another page of it, another search), from the running
 * navigation (`navigating` of `$app/state`): from the list's path to the same path, the list
 * dimmed meanwhile. A navigation that arrives from another page is no such move, also in the
 * moment the arriving list is drawn before that navigation has ended: it shows at once.
 */
export function movingWithin(navigation: NavigationEnds, pathname: string): boolean {
  return navigation.to !== null && navigation.to.url.pathname === pathname && navigation.from?.url.pathname === pathname;
}
