// Typed path templates of the service API. Each entry names the methods of one path with their
// body and reply types; pages refine the types they use as their issues add them (the interface
// is open for declaration merging: `declare module "$lib/api/paths" { interface ApiSchema {...} }`).

import type { AccountAccess } from "$lib/auth/navigation";

export interface Operation<Body = unknown, Reply = unknown> {
  body: Body;
  reply: Reply;
}

export interface AccountMe {
  first_name?: string;
  last_name?: string;
  language?: string;
  profession?: unknown;
  [key: string]: unknown;
}

export interface VersionPolicyReply {
  min_supported_version?: unknown;
  download_page_url?: unknown;
}

type Rest = Operation;

export interface ApiSchema {
  "/api/accounts/access/": { GET: Operation<never, AccountAccess> };
  "/api/accounts/me/": { GET: Operation<never, AccountMe>; PATCH: Operation<Partial<AccountMe>, AccountMe> };
  "/api/accounts/session-activity/": { POST: Operation<never, unknown> };
  "/api/accounts/mfa/totp-qrcode/": { POST: Rest };
  "/api/accounts/profile-setup/": { POST: Rest };
  "/api/accounts/professions/": { GET: Rest };
  "/api/accounts/practice-context/": { GET: Rest; PUT: Rest };
  "/api/accounts/practice-profile/": { GET: Rest; PUT: Rest };
  "/api/legal/status/": { GET: Rest };
  "/api/legal/jurisdictions/": { GET: Rest };
  "/api/legal/requirements/preview/": { POST: Rest };
  "/api/legal/review/": { POST: Rest };
  "/api/legal/review/accept/": { POST: Rest };
  "/api/notices/": { GET: Rest };
  "/api/notices/alerts/{alert_id}/snooze/": { POST: Rest };
  "/api/patients/": { GET: Rest; POST: Rest };
  "/api/patients/picker/": { GET: Rest };
  "/api/patients/{uuid}/": { GET: Rest; DELETE: Rest };
  "/api/patients/{uuid}/context/": { GET: Rest };
  "/api/patients/{uuid}/info/": { PATCH: Rest };
  "/api/patients/{uuid}/manual-notes/": { PATCH: Rest };
  "/api/v3/sessions/": { GET: Rest; POST: Rest };
  "/api/v3/sessions/dashboard-summary/": { GET: Rest };
  "/api/v3/sessions/{uuid}/": { GET: Rest; DELETE: Rest };
  "/api/v3/sessions/{uuid}/notes/": { PATCH: Rest };
  "/api/v3/sessions/{uuid}/report/": { PATCH: Rest };
  "/api/v3/sessions/{uuid}/title/": { PATCH: Rest };
  "/api/v3/sessions/{uuid}/generate-report/": { POST: Rest };
  "/api/v3/sessions/{uuid}/recordings/": { POST: Rest };
  "/api/v3/sessions/{session_uuid}/dictations/": { POST: Rest };
  "/api/v3/sessions/{session_uuid}/dictations/{dictation_id}/abandon/": { POST: Rest };
  "/api/v3/recordings/{uuid}/heartbeat/": { POST: Rest };
  "/api/v3/recordings/{uuid}/segments/upload-url/": { POST: Rest };
  "/api/v3/recordings/{uuid}/segments/complete/": { POST: Rest };
  "/api/v3/recordings/{uuid}/stop/": { POST: Rest };
  "/api/v3/recordings/{uuid}/cancel/": { POST: Rest };
  "/api/v3/recordings/{uuid}/incidents/": { POST: Rest };
  "/api/sessions/{uuid}/": { GET: Rest; DELETE: Rest };
  "/api/sessions/{uuid}/notes/": { PATCH: Rest };
  "/api/sessions/{uuid}/summary/": { PATCH: Rest };
  "/api/sessions/{uuid}/next-topics/": { PATCH: Rest };
  "/api/sessions/{uuid}/patient/": { PATCH: Rest };
  "/api/sessions/{uuid}/validate/": { POST: Rest };
  "/api/sessions/{uuid}/recordings/": { POST: Rest };
  "/api/recordings/{uuid}/confirm/": { POST: Rest };
  "/api/recordings/{uuid}/heartbeat/": { POST: Rest };
  "/api/recordings/{uuid}/segments/upload-url/": { POST: Rest };
  "/api/recordings/{uuid}/segments/complete/": { POST: Rest };
  "/api/recordings/{uuid}/stop-request/": { POST: Rest };
  "/api/recordings/{uuid}/stop/": { POST: Rest };
  "/api/recordings/{uuid}/cancel/": { POST: Rest };
  "/api/recordings/{uuid}/segments/status/": { GET: Rest };
  "/api/record-exports/": { POST: Rest };
  "/api/record-exports/{uuid}/": { GET: Rest };
  "/api/record-exports/{uuid}/download/": { GET: Rest };
  "/api/desktop/version-policy/": { GET: Operation<never, VersionPolicyReply> };
}

export type HttpMethod = "GET" | "PUT" | "POST" | "DELETE" | "PATCH" | "HEAD" | "OPTIONS";
export type ApiPath = keyof ApiSchema;
export type PathsWith<M extends HttpMethod> = {
  [P in ApiPath]: M extends keyof ApiSchema[P] ? P : never;
}[ApiPath];

type OperationOf<P extends ApiPath, M extends HttpMethod> = M extends keyof ApiSchema[P]
  ? ApiSchema[P][M] extends Operation<infer B, infer R>
    ? Operation<B, R>
    : Operation
  : Operation;

export type BodyOf<P extends ApiPath, M extends HttpMethod> = OperationOf<P, M>["body"];
export type ReplyOf<P extends ApiPath, M extends HttpMethod> = OperationOf<P, M>["reply"];

/** `{uuid: string}` for "/api/patients/{uuid}/". */
export type PathParams<P extends string> = P extends `${string}{${infer Name}}${infer Rest}`
  ? { [K in Name]: string | number } & PathParams<Rest>
  : Record<never, never>;

export type HasPathParams<P extends string> = P extends `${string}{${string}}${string}` ? true : false;

/** Fills the placeholders of a template, each value URI-component encoded. */
export function fillPath(template: string, values: Record<string, string | number> = {}): string {
  return template.replace(/\{([^}]+)\}/g, (_, name: string) => {
    const value = values[name];
    if (value === undefined || value === null) throw new Error(`Missing path parameter "${name}" for ${template}`);
    return encodeURIComponent(String(value));
  });
}

export type QueryValue = string | number | boolean | null | undefined;
export type QueryParams = Record<string, QueryValue | readonly QueryValue[]>;

/** name=value pairs joined by "&"; null and absent values skipped, arrays repeated per value. */
export function serializeQuery(query: QueryParams = {}): string {
  const parts: string[] = [];
  for (const [name, raw] of Object.entries(query)) {
    const values = Array.isArray(raw) ? raw : [raw];
    for (const value of values) {
      if (value === null || value === undefined) continue;
      parts.push(`${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`);
    }
  }
  return parts.join("&");
}
