// Floating content (dialogs, menus, popovers, lists) is moved into the page's main landmark, so
// that it stays inside a landmark; a page without one (an error page) uses the body.
export function portalTarget(): HTMLElement | string {
  if (typeof document === "undefined") return "body";
  return document.querySelector<HTMLElement>("main") ?? document.body;
}
