// The saves of the older session page's text fields. Each set is made for one session and sends
// there, whatever the page shows when a save runs: the page is reused when the route moves to
// another older session, and a field's last save (in flight, or the one a removed field still
// makes) belongs to the session whose text it holds.

import { apiClient } from "$lib/api/client";
import type { OlderSession } from "./session";

type Part = Partial<Pick<OlderSession, "notes" | "summary" | "next_topics">>;
type SavePath = "/api/sessions/{uuid}/notes/" | "/api/sessions/{uuid}/summary/" | "/api/sessions/{uuid}/next-topics/";

export interface OlderSessionSaves {
  notes(text: string): Promise<void>;
  concise(text: string): Promise<void>;
  detailed(text: string): Promise<void>;
  topics(text: string): Promise<void>;
}

/**
 * The four saves of session `uuid`. A reply with data goes to `apply` with that session's UUID;
 * the page takes it only while it still shows that session.
 */
export function olderSessionSaves(uuid: string, apply: (uuid: string, part: Part) => void, client = apiClient): OlderSessionSaves {
  const save = (path: SavePath, key: string, part: (data: unknown) => Part) => async (text: string) => {
    const r = await client.PATCH(path, { params: { path: { uuid } }, body: { [key]: text } } as never);
    if (r.error) throw r.error;
    if (r.data) apply(uuid, part(r.data));
  };
  return {
    notes: save("/api/sessions/{uuid}/notes/", "content", (d) => ({ notes: d as OlderSession["notes"] })),
    concise: save("/api/sessions/{uuid}/summary/", "concise_summary", (d) => ({ summary: d as OlderSession["summary"] })),
    detailed: save("/api/sessions/{uuid}/summary/", "detailed_summary", (d) => ({ summary: d as OlderSession["summary"] })),
    topics: save("/api/sessions/{uuid}/next-topics/", "content", (d) => ({ next_topics: d as OlderSession["next_topics"] })),
  };
}
