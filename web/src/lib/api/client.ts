// The typed client of the service's application API ("/api/..."). Every call resolves to
// {data, error, response}; hooks add the headers of the mode, route error replies and report them.

import { authMutationPending, authSnapshot, isAuthCurrent, StaleAuthOperationError, type AuthSnapshot } from "$lib/auth/context";
import { sessionExpiry } from "$lib/auth/expiry.svelte";
import { withReturnTo } from "$lib/auth/navigation";
import {
  clearSessionToken,
  credentialQueueIdle,
  currentSessionToken,
  ensureSessionTokenLoaded,
} from "$lib/auth/session-token";
import { reportError, reportMessage } from "$lib/crash/report";
import { isDesktopShell } from "$lib/native/bridge";
import { currentUrl, navigate } from "$lib/navigation";
import { desktopUpgrade } from "$lib/updates/upgrade.svelte";
import { apiBaseOrigin, csrfToken, desktopVersion } from "./origins";
import {
  fillPath,
  serializeQuery,
  type BodyOf,
  type HasPathParams,
  type HttpMethod,
  type PathParams,
  type PathsWith,
  type QueryParams,
  type ReplyOf,
} from "./paths";

export type ParseAs = "json" | "text" | "blob" | "arrayBuffer" | "stream";

/** One request on its way: hooks may change headers, credentials and redirect handling. */
export interface ApiRequest {
  method: HttpMethod;
  /** The path template, e.g. "/api/patients/{uuid}/". */
  schemaPath: string;
  url: string;
  headers: Headers;
  body: BodyInit | undefined;
  credentials: RequestCredentials;
  redirect: RequestRedirect;
  signal: AbortSignal | undefined;
  /** The authentication context when the request was sent. */
  tag: AuthSnapshot | undefined;
}

export interface ApiHooks {
  onRequest?(request: ApiRequest): void | Promise<void>;
  onResponse?(request: ApiRequest, response: Response): void | Response | Promise<void | Response>;
  onError?(request: ApiRequest, error: unknown): void | Promise<void>;
}

export interface ApiResult<Data, Err = unknown> {
  data: Data | undefined;
  error: Err | undefined;
  response: Response;
}

type ParamsFor<P extends string> =
  HasPathParams<P> extends true
    ? { path: PathParams<P>; query?: QueryParams; header?: Record<string, string> }
    : { path?: Record<string, never>; query?: QueryParams; header?: Record<string, string> };

export type RequestOptions<P extends string, Body> = {
  body?: Body;
  parseAs?: ParseAs;
  headers?: Record<string, string>;
  signal?: AbortSignal;
} & (HasPathParams<P> extends true ? { params: ParamsFor<P> } : { params?: ParamsFor<P> });

type Args<P extends string, Body> = HasPathParams<P> extends true ? [options: RequestOptions<P, Body>] : [options?: RequestOptions<P, Body>];

/** The reply of a redirect that the shell's client refuses to follow. */
export const REDIRECT_REFUSED = {
  code: "redirect_refused",
  message: "The service answered with a redirect, which is not followed with the session token.",
} as const;

export interface CreateApiClientOptions {
  fetch?: typeof fetch;
  baseUrl?: () => string;
  /** Leave out the standard hooks (tests of the bare client only). */
  bare?: boolean;
}

/** The `error` of an error reply that carries no body: a failure never reads as success. */
export function emptyErrorReply(status: number): { code: string; status: number; message: string } {
  return { code: "empty_error_reply", status, message: `The service answered HTTP ${status} without a body.` };
}

async function decode(request: ApiRequest, response: Response, parseAs: ParseAs): Promise<{ data?: unknown; error?: unknown }> {
  if (response.type === "opaqueredirect") return { error: REDIRECT_REFUSED };
  const length = response.headers.get("Content-Length");
  const chunked = (response.headers.get("Transfer-Encoding") ?? "").includes("chunked");
  const bodiless = response.status === 204 || request.method === "HEAD" || (length === "0" && !chunked);
  if (response.ok) {
    if (bodiless) return {};
    if (parseAs === "stream") return { data: response.body };
    if (parseAs === "json") {
      const text = await response.text();
      return text === "" ? {} : { data: JSON.parse(text) };
    }
    return { data: await response[parseAs]() };
  }
  const text = bodiless ? "" : await response.text();
  if (text.trim() === "") return { error: emptyErrorReply(response.status) };
  try {
    const parsed: unknown = JSON.parse(text);
    return { error: parsed ?? emptyErrorReply(response.status) };
  } catch {
    return { error: text };
  }
}

export function createApiClient(options: CreateApiClientOptions = {}) {
  const hooks: ApiHooks[] = [];
  const baseUrl = options.baseUrl ?? apiBaseOrigin;

  async function send<Data>(method: HttpMethod, schemaPath: string, opts: RequestOptions<string, unknown> = {}): Promise<ApiResult<Data>> {
    const params = opts.params ?? {};
    const query = serializeQuery(params.query);
    const headers = new Headers();
    for (const [name, value] of Object.entries(params.header ?? {})) headers.set(name, value);
    for (const [name, value] of Object.entries(opts.headers ?? {})) headers.set(name, value);
    let body: BodyInit | undefined;
    if (opts.body !== undefined) {
      if (typeof FormData !== "undefined" && opts.body instanceof FormData) body = opts.body;
      else {
        body = JSON.stringify(opts.body);
        headers.set("Content-Type", "application/json");
      }
    }
    const request: ApiRequest = {
      method,
      schemaPath,
      url: `${baseUrl()}${fillPath(schemaPath, params.path as Record<string, string | number> | undefined)}${query ? `?${query}` : ""}`,
      headers,
      body,
      credentials: "same-origin",
      redirect: "follow",
      signal: opts.signal,
      tag: undefined,
    };
    for (const hook of hooks) await hook.onRequest?.(request);

    const fetchImpl = options.fetch ?? globalThis.fetch;
    let response: Response;
    try {
      response = await fetchImpl(request.url, {
        method,
        headers: request.headers,
        body: request.body,
        credentials: request.credentials,
        redirect: request.redirect,
        signal: request.signal,
        // Replies belong to the session that asked; the HTTP cache keys them by URL alone.
        cache: "no-store",
      });
    } catch (error) {
      for (const hook of [...hooks].reverse()) await hook.onError?.(request, error);
      throw error;
    }
    for (const hook of [...hooks].reverse()) {
      const replaced = await hook.onResponse?.(request, response);
      if (replaced instanceof Response) response = replaced;
    }
    const decoded = await decode(request, response, opts.parseAs ?? "json");
    return { data: decoded.data as Data | undefined, error: decoded.error, response };
  }

  function method<M extends HttpMethod>(name: M) {
    return <P extends PathsWith<M>>(path: P, ...args: Args<P, BodyOf<P, M>>): Promise<ApiResult<ReplyOf<P, M>>> =>
      send<ReplyOf<P, M>>(name, path, args[0] as RequestOptions<string, unknown> | undefined);
  }

  const client = {
    GET: method("GET"),
    PUT: method("PUT"),
    POST: method("POST"),
    DELETE: method("DELETE"),
    PATCH: method("PATCH"),
    HEAD: method("HEAD"),
    OPTIONS: method("OPTIONS"),
    /** Registers hooks; requests run them in order, replies and failures in reverse order. */
    use(...added: ApiHooks[]) {
      hooks.push(...added);
    },
  };
  if (!options.bare) client.use(requestHook, reportingHook, navigationHook);
  return client;
}

export type ApiClient = ReturnType<typeof createApiClient>;

// --- standard hooks ---

export const requestHook: ApiHooks = {
  async onRequest(request) {
    request.headers.set("Accept", "application/json");
    if (isDesktopShell()) {
      const context = authSnapshot();
      await ensureSessionTokenLoaded();
      await credentialQueueIdle();
      if (!isAuthCurrent(context)) throw new StaleAuthOperationError();
      request.headers.set("X-Desktop-Version", desktopVersion);
      const token = currentSessionToken();
      if (token) request.headers.set("X-Session-Token", token);
      request.credentials = "omit";
      // A redirect would carry the token to wherever it points: never follow one.
      request.redirect = "manual";
    } else if (request.method !== "GET" && request.method !== "HEAD") {
      request.headers.set("X-CSRFToken", csrfToken());
    }
    request.tag = authSnapshot();
  },
};

/** Gating codes of a 403 reply and the route each leads to. */
export const GatingRoutes: Readonly<Record<string, string>> = {
  profile_setup_required: "/profile-setup",
  mfa_setup_required: "/auth/mfa-setup",
  legal_acceptance_required: "/legal-review",
  market_unavailable: "/settings/practice-context?reason=market-unavailable",
};

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.clone().json();
  } catch {
    return undefined;
  }
}

function bodyCode(body: unknown): string | undefined {
  if (body && typeof body === "object" && "code" in body && typeof body.code === "string") return body.code;
  return undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function tagIsCurrent(tag: AuthSnapshot | undefined): tag is AuthSnapshot {
  return tag !== undefined && isAuthCurrent(tag) && !tag.mutationInProgress && !authSnapshot().mutationInProgress;
}

export const navigationHook: ApiHooks = {
  async onResponse(request, response) {
    if (response.status === 426) {
      const body = await readJson(response);
      const fields = body && typeof body === "object" ? (body as Record<string, unknown>) : null;
      void desktopUpgrade.requestUpgradeRedirect(
        fields
          ? {
              currentVersion: text(fields.current_version),
              minSupportedVersion: text(fields.min_supported_version),
              downloadPageUrl: text(fields.download_page_url),
              message: text(fields.message),
              requestId: text(fields.request_id),
            }
          : {},
      );
      return;
    }
    const tag = request.tag;
    if (!tagIsCurrent(tag)) return;

    if (response.status === 401) {
      // A sign-in page load already waits for a capture to end, or the user signs out: the
      // session is gone already.
      if (sessionExpiry.pendingReload || sessionExpiry.signingOut) return;
      if (!isDesktopShell()) {
        sessionExpiry.requestSignInReload();
        return;
      }
      if (authMutationPending()) return;
      const after = await clearSessionToken(tag);
      if (!isAuthCurrent(after) || authMutationPending()) return;
      sessionExpiry.requestSignInReload();
      return;
    }

    if (response.status === 403) {
      const code = bodyCode(await readJson(response));
      const route = code !== undefined ? GatingRoutes[code] : undefined;
      if (route === undefined || !isAuthCurrent(tag)) return;
      void navigate(code === "mfa_setup_required" ? withReturnTo(route, currentUrl()) : route);
    }
  },
};

function isExpectedFailure(status: number, code: string | undefined): boolean {
  if (status === 401 || status === 426) return true;
  return status === 403 && code !== undefined && code in GatingRoutes;
}

function isAbort(request: ApiRequest, error: unknown): boolean {
  if (request.signal?.aborted) return true;
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export const reportingHook: ApiHooks = {
  async onResponse(request, response) {
    if (response.ok) return;
    const code = bodyCode(await readJson(response));
    if (isExpectedFailure(response.status, code)) return;
    const requestId = response.headers.get("X-Request-Id");
    const record = { method: request.method, path: request.schemaPath, status: response.status, code, request_id: requestId };
    console.error("[api] error response", record);
    reportMessage(`API ${response.status} ${request.schemaPath}`, {
      level: response.status >= 500 ? "error" : "warning",
      tags: { request_id: requestId ?? "unknown", code: code ?? "unknown" },
      extra: record,
    });
  },
  onError(request, error) {
    // The caller gave up on the request (navigation, a time limit of its own): not a failure.
    if (isAbort(request, error)) return;
    const requestId = `local-${crypto.randomUUID()}`;
    const message = error instanceof Error ? error.message : String(error);
    console.error("[api] network error", { method: request.method, path: request.schemaPath, error: message, request_id: requestId });
    reportError(error, { tags: { request_id: requestId }, extra: { method: request.method, path: request.schemaPath } });
  },
};

/** The shared client of components and stores. */
export const apiClient = createApiClient();
