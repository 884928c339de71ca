// The serialized authentication request pipeline: requests run one at a time in call order, and the
// session tokens that the replies carry are installed here (desktop shell).

import { authFetch, readAuthBody, type AuthMethod } from "$lib/api/auth-api";
import { isDesktopShell } from "$lib/native/bridge";
import {
  advanceRevision,
  assertAuthCurrent,
  assertAuthSettled,
  authSnapshot,
  countPendingMutation,
  isAuthCurrent,
  setMutationRunning,
  StaleAuthOperationError,
  tagAuthError,
  type AuthSnapshot,
} from "./context";
import {
  clearSessionToken,
  credentialQueueIdle,
  currentSessionToken,
  ensureSessionTokenLoaded,
  installSessionToken,
  rebootstrapHeldToken,
} from "./session-token";

export interface AuthFlow {
  id: string;
  is_pending?: boolean;
  [key: string]: unknown;
}

export interface AuthReplyBody {
  status?: number;
  data?: { user?: unknown; flows?: AuthFlow[]; [key: string]: unknown };
  meta?: { is_authenticated?: boolean | null; session_token?: string; [key: string]: unknown };
  errors?: Array<{ code?: string; message?: string; param?: string }>;
  [key: string]: unknown;
}

export interface AuthResult {
  status: number;
  ok: boolean;
  headers: Headers;
  context: AuthSnapshot;
  assertCurrent(): void;
  isCurrent(): boolean;
  json<T = AuthReplyBody>(): Promise<T>;
}

export interface AuthPostOptions {
  /** A context that must still be settled when the request's turn comes. */
  guard?: AuthSnapshot;
  signal?: AbortSignal;
  beforeSend?: () => void;
}

let chain: Promise<unknown> = Promise.resolve();

function enqueue<T>(job: () => Promise<T>): Promise<T> {
  const run = chain.then(job, job);
  chain = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

function isAnonymous(data: AuthReplyBody["data"]): boolean {
  if (!data || typeof data !== "object" || data.user) return false;
  return (
    Array.isArray(data.flows) &&
    data.flows.every((flow) => flow !== null && typeof flow === "object" && typeof flow.id === "string" && !flow.is_pending)
  );
}

async function actOnReply(
  method: AuthMethod,
  path: string,
  status: number,
  body: AuthReplyBody,
  context: AuthSnapshot,
): Promise<AuthSnapshot> {
  const desktop = isDesktopShell();
  const meta = body && typeof body === "object" ? body.meta : undefined;

  if (method === "DELETE" && path === "/auth/session") {
    const confirmed =
      ((status === 401 && body.status === 401 && meta?.is_authenticated === false) ||
        (desktop && status === 410 && body.status === 410 && meta?.is_authenticated === null)) &&
      isAnonymous(body.data);
    if (!confirmed) throw new Error(`Logout was not confirmed by allauth (HTTP ${status}).`);
    return installSessionToken(null, context);
  }

  if (desktop && method === "GET" && path === "/auth/session" && status === 410) {
    if (body.status === 410 && meta?.is_authenticated === null && meta.session_token === undefined && isAnonymous(body.data)) {
      return clearSessionToken(context);
    }
    return context;
  }

  if (desktop && meta && typeof meta === "object") {
    const held = currentSessionToken();
    const offered = meta.session_token;
    const authenticated = status === 200 && meta.is_authenticated === true;
    if (typeof offered === "string" && offered !== "" && offered !== held) {
      return installSessionToken(offered, context, authenticated);
    }
    if (authenticated && held !== null) {
      await rebootstrapHeldToken(context);
      assertAuthCurrent(context);
      return context;
    }
    if (meta.is_authenticated === false) return installSessionToken(held, context);
  }
  return context;
}

async function authRequest(
  method: AuthMethod,
  path: string,
  options: { body?: unknown; headers?: Record<string, string> } & AuthPostOptions = {},
): Promise<AuthResult> {
  const initial = authSnapshot();
  const mutating = method !== "GET";
  let context: AuthSnapshot | null = null;
  if (mutating) countPendingMutation(1);
  try {
    return await enqueue(async () => {
      if (isDesktopShell()) {
        await credentialQueueIdle();
        await ensureSessionTokenLoaded();
      }
      if (authSnapshot().generation !== initial.generation) throw new StaleAuthOperationError();
      if (options.guard) assertAuthSettled(options.guard);
      options.signal?.throwIfAborted();
      if (mutating) {
        advanceRevision();
        setMutationRunning(true);
      }
      context = authSnapshot();
      try {
        options.beforeSend?.();
        const response = await authFetch(method, path, { body: options.body, headers: options.headers, signal: options.signal });
        const body = (await readAuthBody(response)) as AuthReplyBody;
        assertAuthCurrent(context);
        const last = await actOnReply(method, path, response.status, body, context);
        context = last;
        return {
          status: response.status,
          ok: response.ok,
          headers: response.headers,
          context: last,
          assertCurrent: () => assertAuthCurrent(last),
          isCurrent: () => isAuthCurrent(last),
          json: async <T>() => {
            assertAuthCurrent(last);
            return body as T;
          },
        } satisfies AuthResult;
      } finally {
        if (mutating) setMutationRunning(false);
      }
    });
  } catch (error) {
    throw tagAuthError(error, context ?? initial);
  } finally {
    if (mutating) countPendingMutation(-1);
  }
}

export function authGet(path: string, headers?: Record<string, string>): Promise<AuthResult> {
  return authRequest("GET", path, { headers });
}

export function authPost(path: string, body: unknown, options: AuthPostOptions = {}): Promise<AuthResult> {
  return authRequest("POST", path, { body, ...options });
}

export function authDelete(path: string, body?: unknown): Promise<AuthResult> {
  return authRequest("DELETE", path, { body });
}

/** Test support. */
export function resetAuthPipelineForTests(): void {
  chain = Promise.resolve();
}
