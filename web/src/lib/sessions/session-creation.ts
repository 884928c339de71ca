// The new-session dialog is opened through a service that the application layout gives every
// page under it.
import { getContext, hasContext, setContext } from "svelte";

export const SESSION_CREATION_KEY = "session-creation";

export interface SessionCreation {
  open(): void;
}

export function provideSessionCreation(service: SessionCreation): SessionCreation {
  setContext(SESSION_CREATION_KEY, service);
  return service;
}

/** The layout's service; call while a component initialises. */
export function useSessionCreation(): SessionCreation {
  if (!hasContext(SESSION_CREATION_KEY)) throw new Error("Session creation must be provided by the app layout");
  return getContext<SessionCreation>(SESSION_CREATION_KEY);
}
