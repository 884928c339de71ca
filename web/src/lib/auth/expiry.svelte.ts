// The move to the sign-in page after the service ended the session. It loads a whole new page;
// while a capture is under way that load waits, so that the practitioner can still stop what is
// recording from the page that started it.

import { currentUrl, loadPage } from "$lib/navigation";
import { withReturnTo } from "./navigation";

const never = () => false;

export const SESSION_EXPIRED_LOGIN = "/auth/login?reason=session-expired";

class SessionExpiry {
  /** A sign-in page load is waiting for the capture to end. */
  pendingReload = $state(false);
  shouldDefer: () => boolean = never;
  /**
   * The user is signing out: a refusal of a request still on its way means the session was
   * ended on purpose, not that it expired.
   */
  signingOut = false;

  /** Installs the predicate that holds the load back; the returned function undoes it. */
  setDeferralGuard(predicate: () => boolean): () => void {
    this.shouldDefer = predicate;
    return () => {
      if (this.shouldDefer === predicate) this.shouldDefer = never;
    };
  }

  /** Loads the sign-in page now, or once the capture has ended. */
  requestSignInReload(): void {
    if (this.signingOut) return;
    if (this.shouldDefer()) {
      if (!this.pendingReload) console.warn("[auth] session expired during a capture: sign-in page deferred");
      this.pendingReload = true;
      return;
    }
    this.pendingReload = false;
    loadPage(withReturnTo(SESSION_EXPIRED_LOGIN, currentUrl()));
  }

  /** Carries out a deferred load once nothing holds it back any more. */
  promotePendingReload(): void {
    if (!this.pendingReload || this.shouldDefer()) return;
    this.pendingReload = false;
    loadPage(withReturnTo(SESSION_EXPIRED_LOGIN, currentUrl()));
  }
}

export const sessionExpiry = new SessionExpiry();
