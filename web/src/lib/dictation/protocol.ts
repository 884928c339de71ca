// The dictation socket's messages: what the service may send, checked before anything acts on it.

export type ServiceMessage =
  | { type: "ready"; dictation_id: string }
  | { type: "interim"; dictation_id: string; text: string }
  | { type: "segment"; dictation_id: string; text: string; sequence: number }
  | { type: "finalizing"; dictation_id: string }
  | { type: "formatting"; dictation_id: string }
  | { type: "completed"; dictation_id: string; text?: string }
  | { type: "error"; dictation_id: string; code: string }
  | { type: "cancelled"; dictation_id: string };

export const MAX_MESSAGE_CHARACTERS = 100_000;
export const TERMINAL_TYPES: ReadonlySet<string> = new Set(["completed", "error", "cancelled"]);

/** The service message in `data`, or null when it is not one (binary frames included). */
export function parseServiceMessage(data: unknown): ServiceMessage | null {
  if (typeof data !== "string" || data.length > MAX_MESSAGE_CHARACTERS) return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const message = value as Record<string, unknown>;
  if (typeof message.dictation_id !== "string") return null;
  switch (message.type) {
    case "ready":
    case "finalizing":
    case "formatting":
    case "cancelled":
      return message as ServiceMessage;
    case "interim":
      return typeof message.text === "string" ? (message as ServiceMessage) : null;
    case "segment":
      return typeof message.text === "string" && Number.isSafeInteger(message.sequence) && (message.sequence as number) >= 0
        ? (message as ServiceMessage)
        : null;
    case "completed":
      return message.text === undefined || typeof message.text === "string" ? (message as ServiceMessage) : null;
    case "error":
      return typeof message.code === "string" ? (message as ServiceMessage) : null;
    default:
      return null;
  }
}
