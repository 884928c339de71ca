// Crash reporting: off unless the build names a crash-report address. The reporting library is
// loaded only then, and every event, breadcrumb and transaction passes the scrubber first.

import { scrubReportData } from "./scrub";

export type ReportLevel = "error" | "warning" | "info";

export interface ReportContext {
  level?: ReportLevel;
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

export interface CrashReportEnv {
  PUBLIC_CRASH_REPORT_DSN?: string;
  PUBLIC_CRASH_REPORT_ENVIRONMENT?: string;
}

export interface CrashReportOptions {
  dsn: string;
  environment: string;
  tracesSampleRate: number;
}

type Sdk = typeof import("@sentry/browser");

let sdk: Sdk | null = null;
let loading = false;
const pending: Array<(sdk: Sdk) => void> = [];
const MAX_PENDING = 50;

/** Reads the two public settings; null when crash reporting is off. */
export function crashReportOptions(env: CrashReportEnv): CrashReportOptions | null {
  const dsn = env.PUBLIC_CRASH_REPORT_DSN?.trim() ?? "";
  const environment = env.PUBLIC_CRASH_REPORT_ENVIRONMENT?.trim() ?? "";
  if (!dsn) return null;
  if (!environment) {
    throw new Error(
      "PUBLIC_CRASH_REPORT_DSN is set but PUBLIC_CRASH_REPORT_ENVIRONMENT is not: both must be injected together at build time.",
    );
  }
  return { dsn, environment, tracesSampleRate: environment === "prod" ? 0.1 : 1 };
}

interface ScrubbableEvent {
  request?: unknown;
  extra?: Record<string, unknown>;
  breadcrumbs?: unknown[];
  spans?: unknown[];
  transaction?: string;
}

/** Applies the scrubber to what an event or transaction carries. */
export function scrubEvent<T extends ScrubbableEvent>(event: T): T {
  if (event.request !== undefined) event.request = scrubReportData(event.request);
  if (event.extra !== undefined) event.extra = scrubReportData(event.extra);
  if (event.breadcrumbs !== undefined) event.breadcrumbs = scrubReportData(event.breadcrumbs);
  if (event.spans !== undefined) event.spans = scrubReportData(event.spans);
  if (typeof event.transaction === "string") event.transaction = scrubReportData(event.transaction);
  return event;
}

export function crashReportingActive(): boolean {
  return sdk !== null || loading;
}

/** Starts crash reporting when configured. Throws at once on a half-configured build. */
export function initCrashReporting(env: CrashReportEnv, context: { desktop: boolean; version: string }): Promise<void> {
  const options = crashReportOptions(env);
  if (!options) return Promise.resolve();
  loading = true;
  return import("@sentry/browser").then(
    (Sentry) => {
      Sentry.init({
        dsn: options.dsn,
        environment: options.environment,
        tracesSampleRate: options.tracesSampleRate,
        // No default personal data: no user fields, cookies, headers, bodies or query values.
        dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
        integrations: [Sentry.browserTracingIntegration()],
        tracePropagationTargets: [],
        beforeSend: (event) => scrubEvent(event),
        beforeSendTransaction: (event) => scrubEvent(event),
        beforeBreadcrumb: (breadcrumb) => scrubReportData(breadcrumb),
      });
      if (context.desktop) {
        Sentry.setTag("runtime", "desktop");
        Sentry.setTag("desktop_version", context.version);
      }
      sdk = Sentry;
      loading = false;
      for (const send of pending.splice(0)) send(Sentry);
    },
    (error) => {
      loading = false;
      pending.length = 0;
      console.error("[crash-report] reporting library failed to load:", error);
    },
  );
}

function withSdk(send: (sdk: Sdk) => void): void {
  if (sdk) send(sdk);
  else if (loading && pending.length < MAX_PENDING) pending.push(send);
}

export function reportMessage(message: string, context: ReportContext = {}): void {
  withSdk((Sentry) =>
    Sentry.captureMessage(message, { level: context.level ?? "info", tags: context.tags, extra: context.extra }),
  );
}

export function reportError(error: unknown, context: ReportContext = {}): void {
  withSdk((Sentry) =>
    Sentry.captureException(error, { level: context.level ?? "error", tags: context.tags, extra: context.extra }),
  );
}

export interface Breadcrumb {
  category: string;
  message: string;
  level: "info" | "warning" | "error";
  data?: Record<string, unknown>;
}

/** Adds a breadcrumb to the crash-report trail (it passes the scrubber like everything else). */
export function addBreadcrumb(breadcrumb: Breadcrumb): void {
  withSdk((Sentry) => Sentry.addBreadcrumb(breadcrumb));
}
