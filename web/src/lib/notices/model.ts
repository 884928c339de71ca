// The notices of the application layout: alerts the interface knows how to show, notifications,
// and the count of the bell's badge.

import { m } from "$lib/paraglide/messages";

export interface NoticeAlert {
  id: string;
  alert_type: string;
}

export interface NoticeNotification {
  title: string;
  message: string;
}

export interface Notices {
  alerts: NoticeAlert[];
  notifications: NoticeNotification[];
  total_active_count: number;
}

export const EMPTY_NOTICES: Notices = { alerts: [], notifications: [], total_active_count: 0 };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** The notices of a reply; a failed or empty reply gives no alerts, no notifications and count 0. */
export function readNotices(value: unknown): Notices {
  if (!isObject(value)) return EMPTY_NOTICES;
  const alerts = Array.isArray(value.alerts)
    ? value.alerts.filter((a): a is NoticeAlert => isObject(a) && typeof a.id === "string" && typeof a.alert_type === "string")
    : [];
  const notifications = Array.isArray(value.notifications)
    ? value.notifications
        .filter(isObject)
        .map((n) => ({ title: typeof n.title === "string" ? n.title : "", message: typeof n.message === "string" ? n.message : "" }))
    : [];
  const count = typeof value.total_active_count === "number" && Number.isFinite(value.total_active_count) ? value.total_active_count : 0;
  return { alerts, notifications, total_active_count: count };
}

export type AlertStyle = "information" | "warning" | "error";

export interface AlertPresentation {
  title: () => string;
  description: () => string;
  action: () => string;
  href: string;
  style: AlertStyle;
  /** The reminder can be postponed for 30 days. */
  snoozable: boolean;
}

/** The alert types the interface shows; others are not shown. */
export const KNOWN_ALERTS: Readonly<Record<string, AlertPresentation>> = {
  mfa_setup_recommended: {
    title: () => m.notices_mfa_title(),
    description: () => m.notices_mfa_description(),
    action: () => m.notices_mfa_action(),
    href: "/auth/mfa-setup",
    style: "information",
    snoozable: true,
  },
};

export function knownAlerts(alerts: readonly NoticeAlert[]): NoticeAlert[] {
  return alerts.filter((alert) => Object.hasOwn(KNOWN_ALERTS, alert.alert_type));
}

/**
 * The alerts of the dashboard's "Actions required" block: the known alerts other than the
 * two-factor reminder (which the bell and the notices page carry). The notices carry no display
 * context, so none is filtered on.
 */
export function dashboardAlerts(alerts: readonly NoticeAlert[]): NoticeAlert[] {
  return knownAlerts(alerts).filter((alert) => alert.alert_type !== "mfa_setup_recommended");
}

/** The badge of the bell: none at 0, "99+" above 99. */
export function badgeText(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? "99+" : String(Math.floor(count));
}
