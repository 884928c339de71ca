// The security settings' decisions on the service's replies: which confirmation a refusal asks
// for, the Google section's pending action, and the two-factor actions' sequence numbers.
import { describe, expect, it, vi } from "vitest";

vi.mock("svelte-sonner", () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

const { confirmationNeed } = await import("$lib/security/replies");
const { MfaManagement } = await import("$lib/security/mfa-management.svelte");
const { GoogleAccountsSection } = await import("$lib/security/google-accounts.svelte");
const { PasswordChange } = await import("$lib/security/password-change.svelte");

type Body = Record<string, unknown>;
function reply(status: number, body: Body = {}) {
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: new Headers(),
    context: { revision: 0, generation: 0, mutationInProgress: false },
    assertCurrent() {},
    isCurrent: () => true,
    json: async <T>() => body as T,
  };
}
const reauthFlows = (...ids: string[]) => ({ status: 401, data: { flows: ids.map((id) => ({ id })) }, meta: { is_authenticated: true } });
const confirmed = { status: 200, data: { user: { id: 1 }, methods: [] }, meta: { is_authenticated: true } };

describe("what a refusal asks for", () => {
  it.each([
    ["a 401 offering the code", 401, reauthFlows("reauthenticate", "mfa_reauthenticate"), "mfa"],
    ["the code by its error code", 403, { errors: [{ code: "mfa_reauthentication_required" }] }, "mfa"],
    ["a 401 offering the password only", 401, reauthFlows("reauthenticate"), "recent"],
    ["a recent sign-in by its error code", 400, { errors: [{ code: "recent_authentication_required" }] }, "recent"],
    ["410: the session is gone", 410, { meta: { is_authenticated: null } }, "gone"],
    ["401 signed out", 401, { meta: { is_authenticated: false } }, "gone"],
    ["another refusal", 400, { errors: [{ code: "incorrect_password" }] }, null],
  ])("%s", (_, status, body, need) => {
    expect(confirmationNeed(status as number, body as Body)).toBe(need);
  });
});

describe("two-factor actions", () => {
  function services(replies: Record<string, Array<() => Promise<ReturnType<typeof reply>>>>) {
    const calls: string[] = [];
    const next = (key: string) => {
      calls.push(key);
      const queue = replies[key];
      if (!queue?.length) throw new Error(`no reply for ${key}`);
      return queue.shift()!();
    };
    return {
      calls,
      services: {
        get: (path: string) => next(`GET ${path}`),
        post: (path: string) => next(`POST ${path}`),
        delete: (path: string) => next(`DELETE ${path}`),
      },
    };
  }
  const codes = (list: string[]) => async () => reply(200, { data: { unused_codes: list } });

  it("a reply to a closed dialog's run changes nothing; the next run shows its own codes", async () => {
    let release: (r: ReturnType<typeof reply>) => void = () => {};
    const { services: s } = services({
      "GET /account/authenticators/recovery-codes": [() => new Promise((r) => (release = r)), codes(["222"])],
    });
    const mfa = new MfaManagement(s);
    const first = mfa.openCodes();
    mfa.closeCodes();
    const second = mfa.openCodes();
    release(reply(200, { data: { unused_codes: ["111"] } }));
    await first;
    await second;
    expect(mfa.codes).toEqual(["222"]);
    expect(mfa.running).toBeNull();
  });

  it("a regeneration asked to confirm runs again after the code; asked again, it says so", async () => {
    const { services: s, calls } = services({
      "POST /account/authenticators/recovery-codes": [async () => reply(401, reauthFlows("mfa_reauthenticate")), async () => reply(401, reauthFlows("mfa_reauthenticate")), codes(["333"])],
      "POST /auth/2fa/reauthenticate": [async () => reply(200, confirmed), async () => reply(200, confirmed)],
    });
    const mfa = new MfaManagement(s);
    mfa.dialogOpen = true;
    await mfa.run("regenerate");
    expect(mfa.confirming).toBe("regenerate");
    expect(mfa.dialogError).toBeNull();
    mfa.code = " 123456 ";
    await mfa.confirm();
    expect(mfa.confirming).toBe("regenerate");
    expect(mfa.dialogError).toBe("This action still requires confirmation. Please enter a new code.");
    mfa.code = "654321";
    await mfa.confirm();
    expect(mfa.confirming).toBeNull();
    expect(mfa.codes).toEqual(["333"]);
    expect(calls).toEqual([
      "POST /account/authenticators/recovery-codes",
      "POST /auth/2fa/reauthenticate",
      "POST /account/authenticators/recovery-codes",
      "POST /auth/2fa/reauthenticate",
      "POST /account/authenticators/recovery-codes",
    ]);
  });

  it.each([
    [400, "Invalid code."],
    [429, "Too many attempts. Please wait before trying again."],
    [410, "Your session has expired. Please sign in again."],
    [403, "Your identity could not be confirmed. Please try again with a new code."],
  ])("a code refused with %i says %j and keeps the action pending", async (status, message) => {
    const { services: s } = services({
      "DELETE /account/authenticators/totp": [async () => reply(401, reauthFlows("mfa_reauthenticate"))],
      "POST /auth/2fa/reauthenticate": [async () => reply(status, status === 410 ? { meta: { is_authenticated: null } } : {})],
    });
    const mfa = new MfaManagement(s);
    await mfa.run("deactivate");
    mfa.code = "123456";
    await mfa.confirm();
    expect(mfa.pageError).toBe(message);
    expect(mfa.confirming).toBe("deactivate");
  });

  it("never deactivates on the internal page", async () => {
    const { services: s, calls } = services({});
    const mfa = new MfaManagement(s, { internal: true });
    mfa.askDeactivate();
    await mfa.run("deactivate");
    expect(mfa.askingDeactivate).toBe(false);
    expect(calls).toEqual([]);
  });

  it.each([
    [200, "active"],
    [404, "inactive"],
    [403, "failed"],
    [500, "failed"],
  ])("status %i reads as %s", async (status, shown) => {
    const { services: s } = services({ "GET /account/authenticators/totp": [async () => reply(status)] });
    const mfa = new MfaManagement(s);
    await mfa.loadStatus();
    expect(mfa.status).toBe(shown);
  });
});

describe("Google account and password", () => {
  const provider = { id: "google" as const, client_id: "x", flows: ["provider_token"] };
  function google(hasPassword: boolean, check: ReturnType<typeof reply>) {
    const signIn = vi.fn(async () => reply(200, confirmed));
    const section = new GoogleAccountsSection({
      loadProvider: async () => provider,
      get: async (path: string) => (path.includes("reauthenticate") ? check : reply(200, { data: [] })),
      delete: async () => reply(200, { data: [] }),
      signIn,
      hasUsablePassword: () => hasPassword,
    });
    return { section, signIn };
  }

  it.each([
    [true, "password"],
    [false, "login"],
  ])("a connection refused for an old sign-in asks usable-password=%s for %s, then runs again", async (hasPassword, kind) => {
    const { section, signIn } = google(hasPassword, reply(400, { errors: [{ code: "recent_authentication_required" }] }));
    await section.load();
    await section.connect();
    expect(section.reauthKind).toBe(kind);
    expect(signIn).not.toHaveBeenCalled();
    expect(section.pending).toEqual({ kind: "connect" });
    section.reauthenticationCancelled();
    expect(section.pending).toBeNull();
  });

  it("a connection whose check passes signs in with Google and reports the change", async () => {
    const { section, signIn } = google(true, reply(200, { data: [] }));
    await section.load();
    await section.connect();
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(section.message).toBe("Your sign-in methods have been updated.");
  });

  it("a password change asked for a code keeps the form and sends it again once confirmed", async () => {
    const sent: unknown[] = [];
    const answers = [reply(401, reauthFlows("reauthenticate", "mfa_reauthenticate")), reply(200, confirmed)];
    const change = new PasswordChange({ post: async (_p, body) => (sent.push(body), answers.shift()!), checkSession: async () => null });
    change.start();
    change.current = "old-password";
    change.next = change.confirmation = "new-password";
    await change.submit();
    expect(change.reauthKind).toBe("mfa");
    await change.reauthenticated();
    expect(change.success).toBe("Password changed successfully.");
    expect(change.open).toBe(false);
    expect(change.next).toBe("");
    expect(sent).toEqual([
      { current_password: "old-password", new_password: "new-password" },
      { current_password: "old-password", new_password: "new-password" },
    ]);
  });
});
