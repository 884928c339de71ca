// Open or collapsed side bar, kept in the cookie "sidebar:state" for 7 days. Below 1,024 pixels
// the side bar is a sliding panel with a state of its own.
import { readCookie, writeCookieEverywhere } from "$lib/storage/cookies";
import { CookieMaxAge, CookieNames } from "$lib/storage/keys";

export const MOBILE_BREAKPOINT_PX = 1024;

/** A missing cookie or any value other than "false" means open. */
export function sidebarOpenFromCookie(value: string | null): boolean {
  return value !== "false";
}

export class SidebarState {
  open = $state(sidebarOpenFromCookie(readCookie(CookieNames.sidebar)));
  openMobile = $state(false);
  isMobile = $state(false);

  setOpen(open: boolean): void {
    this.open = open;
    writeCookieEverywhere(CookieNames.sidebar, String(open), CookieMaxAge.sidebar);
  }

  toggle(): void {
    if (this.isMobile) this.openMobile = !this.openMobile;
    else this.setOpen(!this.open);
  }

  /** Ctrl+B, or Command+B: true when the key was taken. */
  handleKey(event: KeyboardEvent): boolean {
    if (event.key.toLowerCase() !== "b" || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return false;
    event.preventDefault();
    this.toggle();
    return true;
  }

  /** Follows the window width; returns the function that stops following. */
  watchWidth(): () => void {
    const query = window.matchMedia(`(max-width: ${MOBILE_BREAKPOINT_PX - 1}px)`);
    const update = () => {
      this.isMobile = query.matches;
      if (!query.matches) this.openMobile = false;
    };
    update();
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }
}
