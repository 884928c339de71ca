// Google sign-in: through the native sign-in commands in the desktop shell, through the service's
// provider redirect in a browser. The service's reply is then completed like any sign-in.

import { serviceOrigin, csrfToken } from "$lib/api/origins";
import { invoke, isDesktopShell } from "$lib/native/bridge";
import { m } from "$lib/paraglide/messages";
import { getLocale } from "$lib/paraglide/runtime";
import { currentUrl, navigate } from "$lib/navigation";
import { assertAuthSettled, authSnapshot, isAuthSettled, StaleAuthOperationError, tagAuthError } from "./context";
import { adminArea, navigateAfterSignUp } from "./navigation";
import { authGet, authPost, type AuthReplyBody, type AuthResult } from "./pipeline";
import { authStore } from "./store.svelte";

/** The plugin's error codes, in the plugin's own order. */
export const GOOGLE_OAUTH_CODES = [
  "busy",
  "cancelled",
  "timeout",
  "invalid_configuration",
  "callback_invalid",
  "provider_denied",
  "network_error",
  "provider_invalid",
  "browser_unavailable",
  "native_unavailable",
] as const;
export type GoogleOAuthCode = (typeof GOOGLE_OAUTH_CODES)[number];

export function isGoogleOAuthCode(value: unknown): value is GoogleOAuthCode {
  return typeof value === "string" && (GOOGLE_OAUTH_CODES as readonly string[]).includes(value);
}

/** A failure of the native sign-in. */
export class GoogleOAuthError extends Error {
  readonly code: GoogleOAuthCode;
  constructor(code: GoogleOAuthCode, options?: { cause?: unknown }) {
    super("Google authentication could not be completed.", options);
    this.name = "GoogleOAuthError";
    this.code = code;
  }
}

/** A failure of the provider sign-in at the service (or before it). */
export class GoogleAuthenticationError extends Error {
  readonly code: string;
  constructor(code?: string | null, options?: { cause?: unknown }) {
    super("Google authentication could not be completed.", options);
    this.name = "GoogleAuthenticationError";
    this.code = code || "failed";
  }
}

/** The longest ID token accepted from the native side. */
export const ID_TOKEN_MAX_LENGTH = 16_384;

export interface GoogleProvider {
  id: "google";
  name?: string;
  client_id?: string;
  flows: string[];
  [key: string]: unknown;
}

export type ProviderProcess = "login" | "connect";

// --- provider settings ---

export async function loadGoogleProvider(): Promise<GoogleProvider | null> {
  const result = await authGet("/config");
  if (!result.ok) throw tagAuthError(new GoogleAuthenticationError("unavailable"), result.context);
  const body = await result.json<{ data?: { socialaccount?: { providers?: unknown } } }>();
  const providers = body?.data?.socialaccount?.providers;
  if (!Array.isArray(providers)) return null;
  const desktop = isDesktopShell();
  const wanted = desktop ? "provider_token" : "provider_redirect";
  for (const entry of providers) {
    if (!entry || typeof entry !== "object") continue;
    const provider = entry as GoogleProvider;
    if (provider.id !== "google" || !Array.isArray(provider.flows) || !provider.flows.includes(wanted)) continue;
    if (desktop && (typeof provider.client_id !== "string" || provider.client_id === "")) continue;
    return provider;
  }
  return null;
}

// --- native sign-in ---

export interface NativeGoogleResult {
  clientId: string;
  idToken: string;
}

function abortedError(): GoogleOAuthError {
  return new GoogleOAuthError("cancelled");
}

function validIdToken(value: unknown): value is string {
  return typeof value === "string" && value.length > 0 && value.length <= ID_TOKEN_MAX_LENGTH && !/\s/.test(value);
}

/** Runs one attempt of the native sign-in; every started attempt is cancelled once afterwards. */
export async function nativeGoogleSignIn(options: { clientId: string; signal?: AbortSignal }): Promise<NativeGoogleResult> {
  const { clientId, signal } = options;
  if (!isDesktopShell()) throw new GoogleOAuthError("native_unavailable");
  if (signal?.aborted) throw abortedError();

  const attemptId = crypto.randomUUID();
  let started = false;
  let cancelSent: Promise<void> | null = null;
  const sendCancel = (): Promise<void> => {
    if (!started) return Promise.resolve();
    if (!cancelSent) {
      cancelSent = invoke("plugin:google-oauth|google_oauth_cancel", { attemptId }).then(
        () => undefined,
        () => console.warn("Native Google authentication cancellation could not be delivered."),
      );
    }
    return cancelSent;
  };
  const onAbort = () => void sendCancel();
  signal?.addEventListener("abort", onAbort);

  const locale = getLocale();
  try {
    await invoke("plugin:google-oauth|google_oauth_start", {
      attemptId,
      clientId,
      apiOrigin: serviceOrigin() || window.location.origin,
      callbackPage: {
        locale,
        title: m.auth_google_callback_title({}, { locale }),
        message: m.auth_google_callback_message({}, { locale }),
      },
    });
    started = true;
    if (signal?.aborted) void sendCancel();
    const result = await invoke<unknown>("plugin:google-oauth|google_oauth_wait", { attemptId });
    if (signal?.aborted) throw abortedError();
    const fields = result && typeof result === "object" ? (result as Record<string, unknown>) : null;
    if (!fields || fields.clientId !== clientId || !validIdToken(fields.idToken)) throw new GoogleOAuthError("provider_invalid");
    return { clientId, idToken: fields.idToken };
  } catch (error) {
    if (signal?.aborted) throw new GoogleOAuthError("cancelled", { cause: error });
    if (error instanceof GoogleOAuthError) throw error;
    throw new GoogleOAuthError(isGoogleOAuthCode(error) ? error : "native_unavailable", { cause: error });
  } finally {
    signal?.removeEventListener("abort", onAbort);
    await sendCancel();
  }
}

// --- sign-in start ---

function submitHiddenForm(action: string, fields: Record<string, string>): void {
  const form = document.createElement("form");
  form.method = "POST";
  form.action = action;
  form.style.display = "none";
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  form.submit();
}

function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new GoogleOAuthError("cancelled");
}

/**
 * The sign-in state changed while the browser step ran (a sign-in or sign-out elsewhere): the
 * user is told, unlike stale replies, so the failure carries the context of now.
 */
function superseded(cause?: unknown): GoogleAuthenticationError {
  return tagAuthError(new GoogleAuthenticationError("failed", { cause }), authSnapshot());
}

/**
 * Starts a Google sign-in. In the shell it resolves with the service's reply to the ID token; in a
 * browser the page leaves for the provider and the promise resolves with null.
 */
export async function startGoogleSignIn(
  provider: GoogleProvider | null,
  process: ProviderProcess,
  signal?: AbortSignal,
  beforeSend?: () => void,
): Promise<AuthResult | null> {
  if (!provider || provider.id !== "google") throw new GoogleAuthenticationError("unavailable");
  const snapshot = authSnapshot();
  try {
    assertAuthSettled(snapshot);
    throwIfAborted(signal);
    if (!isDesktopShell()) {
      await authGet("/auth/session");
      const csrf = csrfToken();
      assertAuthSettled(snapshot);
      throwIfAborted(signal);
      beforeSend?.();
      if (!csrf) throw new GoogleAuthenticationError("missing_csrf");
      const callback = new URL("/auth/provider/callback", window.location.origin);
      if (process === "connect") callback.searchParams.set("process", "connect");
      submitHiddenForm("/_allauth/browser/v1/auth/provider/redirect", {
        csrfmiddlewaretoken: csrf,
        provider: "google",
        process,
        callback_url: callback.href,
      });
      return null;
    }
    const clientId = provider.client_id;
    if (typeof clientId !== "string" || clientId === "") throw new GoogleAuthenticationError("unavailable");
    const result = await nativeGoogleSignIn({ clientId, signal });
    throwIfAborted(signal);
    if (!isAuthSettled(snapshot)) throw superseded();
    if (result.clientId !== clientId) throw new GoogleAuthenticationError("failed");
    try {
      return await authPost(
        "/auth/provider/token",
        { provider: "google", process, token: { client_id: clientId, id_token: result.idToken } },
        { guard: snapshot, signal, beforeSend },
      );
    } catch (error) {
      if (error instanceof StaleAuthOperationError && !signal?.aborted) throw superseded(error);
      throw error;
    }
  } catch (error) {
    throw tagAuthError(error, snapshot);
  }
}

// --- completion ---

function firstErrorCode(body: AuthReplyBody): string | null {
  const first = Array.isArray(body?.errors) ? body.errors[0] : undefined;
  return first && typeof first.code === "string" ? first.code : null;
}

/** Takes the service's reply to a provider sign-in to where it leads. */
export async function completeProviderAuthentication(
  reply: Pick<AuthResult, "status" | "json">,
  url: URL = currentUrl(),
  signal?: AbortSignal,
): Promise<void> {
  if (adminArea(url)) throw new GoogleAuthenticationError("unavailable");
  const status = reply.status;
  const body = await reply.json<AuthReplyBody>();
  if (Array.isArray(body?.errors) && body.errors.length > 0) throw new GoogleAuthenticationError(firstErrorCode(body));
  authStore.acceptAuthentication(status, body);
  if (status >= 200 && status < 300 && body?.data?.user) {
    await navigateAfterSignUp(url, signal);
    return;
  }
  const pending = (id: string) => authStore.pendingFlows.some((flow) => flow.id === id && flow.is_pending);
  if (pending("mfa_authenticate")) return navigate("/auth/mfa");
  if (pending("verify_email")) return navigate("/auth/verify-email");
  if (pending("provider_signup")) return navigate("/auth/provider/signup");
  throw new GoogleAuthenticationError("failed");
}

// --- messages ---

function isAbortError(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { name?: unknown }).name === "AbortError";
}

function errorCode(error: unknown): string | null {
  if (typeof error === "string") return error;
  if (error instanceof GoogleOAuthError || error instanceof GoogleAuthenticationError) return error.code;
  if (error && typeof error === "object" && typeof (error as { code?: unknown }).code === "string") return (error as { code: string }).code;
  return null;
}

/** The message shown for a failed Google sign-in, in the interface locale. */
export function googleSignInErrorMessage(error: unknown): string {
  if (isAbortError(error)) return m.auth_google_error_cancelled();
  switch (errorCode(error)) {
    case "cancelled":
      return m.auth_google_error_cancelled();
    case "timeout":
      return m.auth_google_error_timeout();
    case "email_taken":
    case "account_already_exists":
    case "email_taken_by_other_account":
      return m.auth_google_error_email_taken();
    case "recent_authentication_required":
      return m.auth_google_error_recent_authentication();
    case "mfa_reauthentication_required":
      return m.auth_google_error_mfa_reauthentication();
    case "disconnect_last":
      return m.auth_google_error_disconnect_last();
    case "google_account_already_connected":
      return m.auth_google_error_already_connected();
    case "google_not_available":
    case "unavailable":
      return m.auth_google_error_unavailable();
    default:
      return m.auth_google_error_generic();
  }
}
