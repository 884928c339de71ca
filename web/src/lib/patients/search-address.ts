// The patients list's address for a search text: `search` set to the trimmed text (removed when
// empty), `page` removed, other parameters kept.
export function searchAddress(url: URL, text: string): string {
  const params = new URLSearchParams(url.search);
  const trimmed = text.trim();
  if (trimmed) params.set("search", trimmed);
  else params.delete("search");
  params.delete("page");
  const query = params.toString();
  return url.pathname + (query ? `?${query}` : "");
}

export const PATIENTS_LIST_DEPENDENCY = "app:patients";
export const SEARCH_DELAY_MS = 250;
