import { cleanup, render } from "@testing-library/svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakes } from "./fake-shell";

vi.mock("$lib/navigation", () => ({
  navigate: vi.fn(async () => undefined),
  loadPage: vi.fn(),
  currentUrl: vi.fn(() => new URL(window.location.href)),
}));
vi.mock("$lib/crash/report", () => ({ reportMessage: vi.fn(), reportError: vi.fn() }));

const { cleanCode, codeReady } = await import("$lib/auth-flows/codes");
const { richText } = await import("$lib/auth-flows/rich-text");
const { recoveryCodesFileText, RECOVERY_CODES_FILE_NAME } = await import("$lib/auth-flows/recovery-codes");
const { PasswordReset } = await import("$lib/auth-flows/password-reset.svelte");
const { Registration, EmailVerification } = await import("$lib/auth-flows/registration.svelte");
const { MfaSetup } = await import("$lib/auth-flows/mfa-setup.svelte");
const { StaleAuthOperationError } = await import("$lib/auth/context");
const { default: RichText } = await import("$lib/auth-flows/RichText.svelte");
const { m } = await import("$lib/paraglide/messages");
const { overwriteGetLocale } = await import("$lib/paraglide/runtime");

let locale: "en" | "fr" = "en";
overwriteGetLocale(() => locale);

type Body = Record<string, unknown>;
type Scripted = { status: number; body?: Body } | Error;

/** A scripted authentication API: replies per "METHOD path", in order; every call is recorded. */
function fakeApi(script: Record<string, Scripted[]>) {
  const calls: Array<{ key: string; body?: unknown; headers?: Record<string, string> }> = [];
  const answer = async (key: string) => {
    const queue = script[key];
    const next = queue?.shift();
    if (!next) throw new Error(`unscripted request ${key}`);
    if (next instanceof Error) throw next;
    const body = next.body ?? {};
    return {
      status: next.status,
      ok: next.status >= 200 && next.status < 300,
      headers: new Headers(),
      context: { revision: 0, mutationInProgress: false, generation: 0 },
      assertCurrent: () => undefined,
      isCurrent: () => true,
      json: async <T,>() => body as T,
    };
  };
  return {
    calls,
    left: () => Object.entries(script).flatMap(([key, queue]) => queue.map(() => key)),
    get: (path: string, headers?: Record<string, string>) => {
      calls.push({ key: `GET ${path}`, headers });
      return answer(`GET ${path}`);
    },
    post: (path: string, body: unknown) => {
      calls.push({ key: `POST ${path}`, body });
      return answer(`POST ${path}`);
    },
  };
}

const errorBody = (status: number, message: string, code = "invalid", param?: string) => ({
  status,
  errors: [{ code, message, ...(param ? { param } : {}) }],
});
const authenticated = { status: 200, data: { user: { id: 7, email: "p@s.test" }, methods: [{ method: "password" }] }, meta: { is_authenticated: true } };

beforeEach(() => {
  locale = "en";
  window.history.replaceState(null, "", "/auth/forgot-password");
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => cleanup());

describe("one-time code fields", () => {
  const cases: Array<[string, string, boolean]> = [
    ["12345", "12345", false],
    ["123456", "123456", true],
    [" 123 456 ", "123456", true],
    ["12 34 5", "12345", false],
    ["1234567890", "1234567890", true],
    ["", "", false],
  ];
  it.each(cases)("%j is sent as %j, ready: %s", (raw, sent, ready) => {
    expect(cleanCode(raw)).toBe(sent);
    expect(codeReady(raw)).toBe(ready);
  });
});

describe("the reset page's code notice", () => {
  const address = '<img src=x onerror="alert(1)"><b>x</b>@evil.test';

  it.each(["en", "fr"] as const)("keeps the catalogue's bold part and the address as text (%s)", (lang) => {
    locale = lang;
    const parts = richText((values) => m.auth_reset_code_sent(values), { email: address });
    const expected = lang === "en" ? ["We sent a 6-digit code to ", "."] : ["Nous avons envoyé un code à 6 chiffres à ", "."];
    expect(parts).toEqual([
      { text: expected[0], strong: false },
      { text: address, strong: true },
      { text: expected[1], strong: false },
    ]);
  });

  it("renders markup in an address as text inside the bold element", () => {
    const { container } = render(RichText, { parts: richText((values) => m.auth_reset_code_sent(values), { email: address }) });
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    const strong = container.querySelectorAll("strong");
    expect(strong).toHaveLength(1);
    expect(strong[0].textContent).toBe(address);
    expect(container.textContent).toBe(`We sent a 6-digit code to ${address}.`);
  });

  it("an address that looks like the catalogue's own tags makes no second bold part", () => {
    const tricky = "</strong><strong>a@b.test";
    const parts = richText((values) => m.auth_reset_code_sent(values), { email: tricky });
    expect(parts.filter((p) => p.strong)).toEqual([{ text: tricky, strong: true }]);
  });
});

describe("recovery codes file", () => {
  const codes = ["12345678", "87654321", "00000042"];
  const today = new Date(2026, 11, 16, 9, 30);

  it.each([
    ["en", ["Sarvo — Recovery Codes", `Generated: ${today.toLocaleDateString("en")}`, "", "Each code can only be used once.", ""]],
    ["fr", ["Sarvo — Codes de récupération", `Généré le : ${today.toLocaleDateString("fr")}`, "", "Chaque code ne peut être utilisé qu’une seule fois.", ""]],
  ] as const)("has the header, date, blank, rule, blank, then one code per line (%s)", (lang, head) => {
    const text = recoveryCodesFileText(codes, lang, today);
    expect(text.split("\n")).toEqual([...head, ...codes, ""]);
    expect(RECOVERY_CODES_FILE_NAME).toBe("sarvo-recovery-codes.txt");
  });

  it("writes the date in the interface locale's form", () => {
    expect(recoveryCodesFileText(codes, "fr", today).split("\n")[1]).toBe("Généré le : 16/12/2026");
    expect(recoveryCodesFileText(codes, "en", today).split("\n")[1]).toBe("Generated: 12/16/2026");
  });
});

describe("password reset steps", () => {
  it("walks email → code → password → success, sending the code as the reset key", async () => {
    const api = fakeApi({
      "POST /auth/password/request": [{ status: 401, body: { status: 401, data: { flows: [{ id: "password_reset_by_code", is_pending: true }] } } }],
      "GET /auth/password/reset": [{ status: 200, body: { status: 200, data: { user: { id: 1 } } } }],
      "POST /auth/password/reset": [{ status: 401, body: { status: 401 } }],
    });
    const reset = new PasswordReset(api);
    reset.email = "  someone@sarvo.test ";
    await reset.requestCode();
    expect([reset.step, reset.sentTo, reset.error]).toEqual(["code", "someone@sarvo.test", null]);
    reset.code = "12345";
    expect(reset.codeReady).toBe(false);
    await reset.verifyCode();
    expect(api.calls).toHaveLength(1);
    reset.code = "123 456";
    await reset.verifyCode();
    expect(reset.step).toBe("password");
    reset.password1 = "new-password-1";
    reset.password2 = "new-password-1";
    await reset.resetPassword();
    expect(reset.step).toBe("success");
    expect(api.calls).toEqual([
      { key: "POST /auth/password/request", body: { email: "someone@sarvo.test" } },
      { key: "GET /auth/password/reset", headers: { "X-Password-Reset-Key": "123456" } },
      { key: "POST /auth/password/reset", body: { key: "123456", password: "new-password-1" } },
    ]);
    expect([reset.password1, reset.password2]).toEqual(["", ""]);
  });

  const failures: Array<{ name: string; step: "email" | "code" | "password"; reply: Scripted; error: string; code?: string; log?: string }> = [
    { name: "a refused request", step: "email", reply: { status: 400, body: errorBody(400, "Enter a valid email address.") }, error: "Unable to process your request. Please try again." },
    { name: "a failed request", step: "email", reply: new TypeError("Failed to fetch"), error: "An error occurred. Please try again.", log: "Password reset request failed:" },
    { name: "a wrong code with the service's message", step: "code", reply: { status: 400, body: errorBody(400, "The password reset code is invalid or has expired.") }, error: "The password reset code is invalid or has expired.", code: "" },
    { name: "a wrong code without a message", step: "code", reply: { status: 400, body: { status: 400 } }, error: "Invalid or expired code.", code: "" },
    { name: "a failed code check", step: "code", reply: new TypeError("Failed to fetch"), error: "An error occurred. Please try again.", code: "654321", log: "Password reset code validation failed:" },
    { name: "a refused password", step: "password", reply: { status: 400, body: errorBody(400, "This password is too short.") }, error: "This password is too short." },
    { name: "a refused password without a message", step: "password", reply: { status: 500, body: {} }, error: "Unable to reset password." },
    { name: "a failed reset", step: "password", reply: new TypeError("Failed to fetch"), error: "An error occurred. Please try again.", log: "Password reset failed:" },
  ];
  it.each(failures)("$name keeps the step and says so", async ({ step, reply, error, code, log }) => {
    const script: Record<string, Scripted[]> = {
      "POST /auth/password/request": [step === "email" ? reply : { status: 200, body: { status: 200 } }],
      "GET /auth/password/reset": step === "code" ? [reply] : [{ status: 200, body: {} }],
      "POST /auth/password/reset": step === "password" ? [reply] : [],
    };
    const reset = new PasswordReset(fakeApi(script));
    reset.email = "a@b.test";
    await reset.requestCode();
    if (step !== "email") {
      reset.code = "654321";
      await reset.verifyCode();
    }
    if (step === "password") {
      reset.password1 = reset.password2 = "x";
      await reset.resetPassword();
    }
    expect([reset.step, reset.error]).toEqual([step, error]);
    if (code !== undefined) expect(reset.code).toBe(code);
    if (log) expect(console.error).toHaveBeenCalledWith(log, expect.any(TypeError));
    else expect(console.error).not.toHaveBeenCalled();
    expect(reset.busy).toBe(false);
  });

  it("sends nothing when the new passwords differ, and ignores a second submit while one runs", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const api = fakeApi({ "POST /auth/password/request": [{ status: 200, body: {} }], "GET /auth/password/reset": [{ status: 200, body: {} }] });
    const slowPost = api.post;
    const reset = new PasswordReset({
      get: api.get,
      post: async (path, body) => {
        await held;
        return slowPost(path, body);
      },
    });
    reset.email = "a@b.test";
    const first = reset.requestCode();
    const second = reset.requestCode();
    release();
    await Promise.all([first, second]);
    expect(api.calls.filter((c) => c.key === "POST /auth/password/request")).toHaveLength(1);
    reset.code = "111111";
    await reset.verifyCode();
    reset.password1 = "one";
    reset.password2 = "two";
    await reset.resetPassword();
    expect([reset.step, reset.error]).toEqual(["password", "Passwords do not match."]);
    expect(api.calls.some((c) => c.key === "POST /auth/password/reset")).toBe(false);
  });

  it("shows nothing for an answer of an earlier sign-in state", async () => {
    const reset = new PasswordReset(fakeApi({ "POST /auth/password/request": [new StaleAuthOperationError()] }));
    await reset.requestCode();
    expect([reset.step, reset.error]).toEqual(["email", null]);
    expect(console.error).not.toHaveBeenCalled();
  });
});

function signUpServices(script: Record<string, Scripted[]>) {
  const api = fakeApi(script);
  return {
    api,
    services: {
      post: api.post,
      accept: vi.fn(),
      afterSignUp: vi.fn(async () => undefined),
      navigate: vi.fn(async () => undefined),
      saveLocale: vi.fn(),
    },
  };
}

describe("registration", () => {
  const url = new URL("http://app.test/auth/register?returnTo=usage");

  it("sends nothing when the passwords differ", async () => {
    const { api, services } = signUpServices({});
    const form = new Registration(services);
    form.email = "new@sarvo.test";
    form.password1 = "one-password";
    form.password2 = "another-one";
    await form.submit(url);
    expect(form.error).toBe("Passwords do not match.");
    expect(api.calls).toEqual([]);
  });

  it.each([
    { desktop: true, saved: true },
    { desktop: false, saved: false },
  ])("a created account goes on after sign-up (desktop: $desktop, locale saved: $saved)", async ({ desktop, saved }) => {
    installFakes({ desktop });
    locale = "fr";
    const { api, services } = signUpServices({ "POST /auth/signup": [{ status: 200, body: authenticated }] });
    const form = new Registration(services);
    form.email = " new@sarvo.test ";
    form.password1 = form.password2 = "a-long-password";
    await form.submit(url);
    expect(api.calls).toEqual([{ key: "POST /auth/signup", body: { email: "new@sarvo.test", password: "a-long-password" } }]);
    expect(services.accept).toHaveBeenCalledWith(200, authenticated);
    expect(services.afterSignUp).toHaveBeenCalledWith(url, expect.any(AbortSignal));
    expect(services.saveLocale.mock.calls).toEqual(saved ? [["fr"]] : []);
    expect(form.error).toBeNull();
  });

  const outcomes: Array<{ name: string; reply: Scripted; error: string | null; navigated?: string }> = [
    {
      name: "a pending e-mail verification",
      reply: { status: 401, body: { status: 401, data: { flows: [{ id: "login" }, { id: "verify_email", is_pending: true }] }, meta: { is_authenticated: false } } },
      error: null,
      navigated: "/auth/verify-email?returnTo=usage",
    },
    {
      name: "the service's errors",
      reply: { status: 400, body: { status: 400, errors: [{ message: "Enter a valid email address" }, { message: "This password is too short" }] } },
      error: "Enter a valid email address. This password is too short",
    },
    { name: "a refusal without errors", reply: { status: 400, body: { status: 400 } }, error: "Registration failed." },
    { name: "a 401 without the verification flow", reply: { status: 401, body: { status: 401, data: { flows: [{ id: "login" }] } } }, error: "Registration failed." },
    { name: "a failed request", reply: new TypeError("Failed to fetch"), error: "An error occurred. Please try again." },
  ];
  it.each(outcomes)("$name", async ({ reply, error, navigated }) => {
    const { services } = signUpServices({ "POST /auth/signup": [reply] });
    const form = new Registration(services);
    form.email = "new@sarvo.test";
    form.password1 = form.password2 = "a-long-password";
    await form.submit(url);
    expect(form.error).toBe(error);
    expect(services.navigate.mock.calls).toEqual(navigated ? [[navigated]] : []);
    expect(services.afterSignUp).not.toHaveBeenCalled();
    if (reply instanceof Error) expect(console.error).toHaveBeenCalledWith("Registration failed:", reply);
  });
});

describe("e-mail verification", () => {
  const url = new URL("http://app.test/auth/verify-email");

  it("keeps a 5-character code from being sent, and sends 6", async () => {
    const { api, services } = signUpServices({ "POST /auth/email/verify": [{ status: 200, body: authenticated }] });
    const form = new EmailVerification(services);
    form.code = "12345";
    expect(form.codeReady).toBe(false);
    await form.verify(url);
    expect(api.calls).toEqual([]);
    form.code = "123456";
    await form.verify(url);
    expect(api.calls).toEqual([{ key: "POST /auth/email/verify", body: { key: "123456" } }]);
    expect(services.afterSignUp).toHaveBeenCalledWith(url, expect.any(AbortSignal));
  });

  it.each([
    { name: "nothing pending any more", reply: { status: 409, body: errorBody(409, "No email verification is pending.") }, navigated: "/auth/login?reason=session-expired", error: null, code: "123456" },
    { name: "a wrong code", reply: { status: 400, body: errorBody(400, "Invalid or expired code.") }, error: "Invalid or expired code. Follow the instructions in your email, or request another email below.", code: "" },
  ])("$name", async ({ reply, navigated, error, code }) => {
    const { services } = signUpServices({ "POST /auth/email/verify": [reply] });
    const form = new EmailVerification(services);
    form.code = "123456";
    await form.verify(url);
    expect(services.navigate.mock.calls).toEqual(navigated ? [[navigated]] : []);
    expect([form.error, form.code]).toEqual([error, code]);
  });

  it.each([
    { reply: { status: 200, body: { status: 200 } }, notice: "Request received. Check your inbox, including earlier messages and spam, and follow the instructions.", error: null },
    { reply: { status: 409, body: {} }, notice: null, error: "Unable to request another email. Please try again or go back to sign-in." },
    { reply: new TypeError("Failed to fetch"), notice: null, error: "Unable to request another email. Please try again or go back to sign-in." },
  ])("asks for another e-mail: notice $notice", async ({ reply, notice, error }) => {
    const { services } = signUpServices({ "POST /auth/email/verify/resend": [reply] });
    const form = new EmailVerification(services);
    await form.resend();
    expect([form.notice, form.error]).toEqual([notice, error]);
  });
});

describe("authenticator set-up", () => {
  const totpUrl = "otpauth://totp/Sarvo:p%40s.test?secret=JBSWY3DPEHPK3PXP&issuer=Sarvo";
  const notActive = (secret = "JBSWY3DPEHPK3PXP") => ({ status: 404, body: { status: 404, meta: { secret, totp_url: totpUrl.replace("JBSWY3DPEHPK3PXP", secret) } } });
  const active = { status: 200, body: { status: 200, data: { type: "totp" } } };
  const codes = (list: unknown) => ({ status: 200, body: { status: 200, data: { type: "recovery_codes", unused_codes: list } } });
  const image = "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=";
  const mfaNeeded = { status: 401, body: { status: 401, data: { flows: [{ id: "mfa_reauthenticate" }] }, meta: { is_authenticated: true } } };
  const passwordNeeded = { status: 401, body: { status: 401, data: { flows: [{ id: "reauthenticate" }] }, meta: { is_authenticated: true } } };

  function setUp(script: Record<string, Scripted[]>, qr: Array<{ status: number; data: unknown } | Error> = [], user: Body | null = { id: 7, has_usable_password: true }) {
    const api = fakeApi(script);
    const services = {
      get: api.get,
      post: api.post,
      qrCode: vi.fn(async (url: string) => {
        api.calls.push({ key: "POST qrcode", body: url });
        const next = qr.shift();
        if (!next) throw new Error("unscripted QR request");
        if (next instanceof Error) throw next;
        return next;
      }),
      navigate: vi.fn(async () => undefined),
      afterSignIn: vi.fn(async () => undefined),
      user: () => user,
    };
    const url = new URL("http://app.test/auth/mfa-setup?returnTo=security");
    return { api, services, setup: new MfaSetup(() => url, services) };
  }

  it("shows the key and the service's image, activates with the first code and shows the recovery codes", async () => {
    const { api, services, setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive()],
        "POST /account/authenticators/totp": [{ status: 200, body: { status: 200 } }],
        "GET /account/authenticators/recovery-codes": [codes(["11111111", "22222222"])],
      },
      [{ status: 200, data: { qr_data_uri: image } }],
    );
    await setup.start();
    expect([setup.view, setup.secret, setup.qrDataUri, setup.qrFailed, setup.restarted]).toEqual(["scan", "JBSWY3DPEHPK3PXP", image, false, false]);
    setup.activationCode = "12345";
    await setup.activate();
    setup.activationCode = "123456";
    const activation = setup.activate();
    expect(setup.activationCode).toBe("");
    await activation;
    expect([setup.view, setup.codes, setup.codesFailed, setup.secret, setup.qrDataUri]).toEqual(["codes", ["11111111", "22222222"], false, null, null]);
    await setup.finish();
    expect(services.afterSignIn).toHaveBeenCalledTimes(1);
    expect(api.calls.map((c) => c.key)).toEqual([
      "GET /account/authenticators/totp",
      "POST qrcode",
      "POST /account/authenticators/totp",
      "GET /account/authenticators/recovery-codes",
    ]);
    expect(api.calls[1].body).toBe(totpUrl);
    expect(api.calls[2].body).toEqual({ code: "123456" });
  });

  it.each([
    { name: "a refused image", qr: { status: 500, data: undefined }, logged: 500 },
    { name: "a reply without an image", qr: { status: 200, data: { qr_data_uri: "javascript:alert(1)" } }, logged: 200 },
    { name: "a failed image request", qr: new TypeError("Failed to fetch"), logged: expect.any(TypeError) },
  ])("$name still offers the key for manual entry", async ({ qr, logged }) => {
    const { setup } = setUp({ "GET /account/authenticators/totp": [notActive()] }, [qr]);
    await setup.start();
    expect([setup.view, setup.secret, setup.qrDataUri, setup.qrFailed]).toEqual(["scan", "JBSWY3DPEHPK3PXP", null, true]);
    expect(console.error).toHaveBeenCalledWith("QR code generation failed:", logged);
  });

  it.each([
    { name: "an active authenticator meanwhile", again: active, view: "codes", error: null },
    { name: "no active authenticator", again: notActive(), view: "error", error: "Unable to initialize MFA setup." },
  ])("a 409 for the image reads the state again: $name", async ({ again, view, error }) => {
    const { setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive(), again],
        "GET /account/authenticators/recovery-codes": [codes(["11111111"])],
      },
      [{ status: 409, data: undefined }],
    );
    await setup.start();
    expect([setup.view, setup.error]).toEqual([view, error]);
  });

  it("a 409 to the activation loads a new key and image and says that MFA is not active yet", async () => {
    const { setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive("AAAAAAAAAAAAAAAA"), notActive("BBBBBBBBBBBBBBBB")],
        "POST /account/authenticators/totp": [{ status: 409, body: errorBody(409, "No authenticator set-up is pending.", "conflict") }],
      },
      [
        { status: 200, data: { qr_data_uri: image } },
        { status: 200, data: { qr_data_uri: `${image}2` } },
      ],
    );
    await setup.start();
    setup.activationCode = "123456";
    await setup.activate();
    expect([setup.view, setup.secret, setup.qrDataUri, setup.restarted]).toEqual(["scan", "BBBBBBBBBBBBBBBB", `${image}2`, true]);
    expect(setup.busy).toBe(false);
  });

  it.each([
    { name: "an incorrect code", reply: { status: 400, body: errorBody(400, "Incorrect code.", "incorrect_code", "code") }, error: "Incorrect code. Check the code in your app and try again. If the problem persists, refresh the page." },
    { name: "too many attempts", reply: { status: 429, body: {} }, error: "Too many attempts. Please wait before trying again." },
    { name: "another refusal", reply: { status: 400, body: errorBody(400, "Bad.", "invalid", "code") }, error: "Unable to initialize MFA setup." },
  ])("activation refused: $name", async ({ reply, error }) => {
    const { setup } = setUp({ "GET /account/authenticators/totp": [notActive()], "POST /account/authenticators/totp": [reply] }, [
      { status: 200, data: { qr_data_uri: image } },
    ]);
    await setup.start();
    setup.activationCode = "123456";
    await setup.activate();
    expect([setup.view, setup.error, setup.secret]).toEqual(["scan", error, "JBSWY3DPEHPK3PXP"]);
  });

  it.each([
    { name: "410", reply: { status: 410, body: { status: 410, meta: { is_authenticated: null } } } },
    { name: "401 signed out", reply: { status: 401, body: { status: 401, data: { flows: [{ id: "login" }] }, meta: { is_authenticated: false } } } },
  ])("a session gone on entry ($name) goes to sign-in with the area", async ({ reply }) => {
    const { services, setup } = setUp({ "GET /account/authenticators/totp": [reply] });
    await setup.start();
    expect(services.navigate).toHaveBeenCalledWith("/auth/login?returnTo=security");
  });

  it("a session gone on a restart says so instead of leaving", async () => {
    const { services, setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive(), { status: 410, body: { status: 410 } }],
        "POST /account/authenticators/totp": [{ status: 503, body: {} }],
      },
      [{ status: 200, data: { qr_data_uri: image } }],
    );
    await setup.start();
    setup.activationCode = "123456";
    await setup.activate();
    expect([setup.view, setup.error, setup.secret]).toEqual(["error", "Your session has expired. Please sign in again.", null]);
    expect(services.navigate).not.toHaveBeenCalled();
  });

  it("asks for a code of a linked authenticator first when the service wants one, then starts again", async () => {
    const { api, setup } = setUp(
      {
        "GET /account/authenticators/totp": [{ status: 403, body: errorBody(403, "Confirm.", "mfa_reauthentication_required") }, notActive()],
        "POST /auth/2fa/reauthenticate": [{ status: 400, body: errorBody(400, "Incorrect code.") }, { status: 200, body: authenticated }],
      },
      [{ status: 200, data: { qr_data_uri: image } }],
    );
    await setup.start();
    expect([setup.view, setup.purpose]).toEqual(["confirm", "initialize"]);
    setup.confirmationCode = " 99999999 ";
    await setup.confirm();
    expect([setup.view, setup.error, setup.confirmationCode]).toEqual(["confirm", "Invalid code.", ""]);
    setup.confirmationCode = "123456";
    await setup.confirm();
    expect(setup.view).toBe("scan");
    expect(api.calls.filter((c) => c.key === "POST /auth/2fa/reauthenticate").map((c) => c.body)).toEqual([{ code: "99999999" }, { code: "123456" }]);
  });

  it.each([
    { name: "a reply with pending flows", reply: { status: 200, body: { ...authenticated, data: { ...authenticated.data, flows: [] } } }, error: "Your identity could not be confirmed. Please try again with a new code." },
    { name: "too many attempts", reply: { status: 429, body: {} }, error: "Too many attempts. Please wait before trying again." },
    { name: "a session gone", reply: { status: 410, body: {} }, error: "Your session has expired. Please sign in again." },
    { name: "a failed request", reply: new TypeError("Failed to fetch"), error: "Your identity could not be confirmed. Please try again with a new code." },
  ])("a confirmation that does not confirm: $name", async ({ reply, error }) => {
    const { setup } = setUp({ "GET /account/authenticators/totp": [mfaNeeded], "POST /auth/2fa/reauthenticate": [reply] });
    await setup.start();
    setup.confirmationCode = "123456";
    await setup.confirm();
    expect([setup.view, setup.error]).toEqual(["confirm", error]);
  });

  it("an activation that needs a confirmation says so after it, above the activation form", async () => {
    const { setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive()],
        "POST /account/authenticators/totp": [{ status: 403, body: errorBody(403, "Confirm.", "mfa_reauthentication_required") }, { status: 200, body: {} }],
        "POST /auth/2fa/reauthenticate": [{ status: 200, body: authenticated }],
        "GET /account/authenticators/recovery-codes": [codes(["11111111"])],
      },
      [{ status: 200, data: { qr_data_uri: image } }],
    );
    await setup.start();
    setup.activationCode = "123456";
    await setup.activate();
    expect([setup.view, setup.purpose]).toEqual(["confirm", "activate"]);
    setup.confirmationCode = "87654321";
    await setup.confirm();
    expect([setup.view, setup.identityConfirmed, setup.secret]).toEqual(["scan", true, "JBSWY3DPEHPK3PXP"]);
    setup.activationCode = "654321";
    await setup.activate();
    expect(setup.view).toBe("codes");
  });

  it("a password confirmation resumes the activation that asked for it with its code", async () => {
    const { api, setup } = setUp(
      {
        "GET /account/authenticators/totp": [notActive()],
        "POST /account/authenticators/totp": [passwordNeeded, { status: 200, body: {} }],
        "GET /account/authenticators/recovery-codes": [codes(["11111111"])],
      },
      [{ status: 200, data: { qr_data_uri: image } }],
    );
    await setup.start();
    setup.activationCode = "123456";
    await setup.activate();
    expect([setup.view, setup.reauthKind, setup.resumeStep]).toEqual(["reauth", "password", "activate"]);
    await setup.reauthenticated();
    expect(setup.view).toBe("codes");
    expect(api.calls.filter((c) => c.key === "POST /account/authenticators/totp").map((c) => c.body)).toEqual([{ code: "123456" }, { code: "123456" }]);
  });

  it.each([
    { name: "with a password", user: { id: 7, has_usable_password: true }, kind: "password", during: "start", hint: null },
    { name: "without a usable password, at the start", user: { id: 7, has_usable_password: false }, kind: "login", during: "start", hint: "After signing in again, return to security settings to enable two-factor authentication. The QR code will appear after this verification." },
    { name: "without a usable password, at the activation", user: { id: 7, has_usable_password: false }, kind: "login", during: "activate", hint: "After signing in again, return to this page and scan the new QR code. The previous QR code can no longer be used." },
  ])("cancelling the sign-in confirmation forgets the key, the image and the codes ($name)", async ({ user, kind, during, hint }) => {
    const script: Record<string, Scripted[]> =
      during === "start"
        ? { "GET /account/authenticators/totp": [passwordNeeded] }
        : { "GET /account/authenticators/totp": [notActive()], "POST /account/authenticators/totp": [passwordNeeded] };
    const { setup } = setUp(script, [{ status: 200, data: { qr_data_uri: image } }], user);
    await setup.start();
    if (during === "activate") {
      setup.activationCode = "123456";
      await setup.activate();
    }
    expect([setup.view, setup.reauthKind]).toEqual(["reauth", kind]);
    setup.reauthenticationCancelled();
    expect([setup.view, setup.secret, setup.qrDataUri, setup.codes, setup.error, setup.hint]).toEqual(["paused", null, null, [], null, hint]);
  });

  it.each([
    { name: "no list", list: undefined },
    { name: "an empty list", list: [] },
    { name: "a list with a number", list: ["11111111", 22222222] },
  ])("recovery codes that cannot be shown ($name) offer to try again and keep Continue off", async ({ list }) => {
    const { services, setup } = setUp({
      "GET /account/authenticators/totp": [active],
      "GET /account/authenticators/recovery-codes": [codes(list), codes(["33333333"])],
    });
    await setup.start();
    expect([setup.view, setup.codesFailed, setup.codes]).toEqual(["codes", true, []]);
    await setup.finish();
    expect(services.afterSignIn).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith("Failed to fetch recovery codes:", 200);
    await setup.retryCodes();
    expect([setup.view, setup.codesFailed, setup.codes]).toEqual(["codes", false, ["33333333"]]);
  });

  it("reading the codes asks for a confirmation, and asks again when the service still wants one", async () => {
    const readNeed = { status: 403, body: errorBody(403, "Confirm.", "mfa_reauthentication_required") };
    const { setup } = setUp({
      "GET /account/authenticators/totp": [active],
      "GET /account/authenticators/recovery-codes": [readNeed, readNeed, codes(["44444444"])],
      "POST /auth/2fa/reauthenticate": [
        { status: 200, body: authenticated },
        { status: 200, body: authenticated },
      ],
    });
    await setup.start();
    expect([setup.view, setup.purpose, setup.error]).toEqual(["confirm", "read", null]);
    setup.confirmationCode = "123456";
    await setup.confirm();
    expect([setup.view, setup.purpose, setup.error]).toEqual(["confirm", "read", "This action still requires confirmation. Please enter a new code."]);
    setup.confirmationCode = "654321";
    await setup.confirm();
    expect([setup.view, setup.codes]).toEqual(["codes", ["44444444"]]);
  });

  it("an unexpected status on entry, or a failure, shows an error with Retry", async () => {
    const { setup } = setUp({ "GET /account/authenticators/totp": [{ status: 500, body: {} }, new TypeError("Failed to fetch"), notActive()] }, [
      { status: 200, data: { qr_data_uri: image } },
    ]);
    await setup.start();
    expect([setup.view, setup.error]).toEqual(["error", "Unable to initialize MFA setup."]);
    await setup.start();
    expect([setup.view, setup.error]).toEqual(["error", "An error occurred. Please try again."]);
    expect(console.error).toHaveBeenCalledWith("TOTP setup initialization failed:", expect.any(TypeError));
    await setup.start();
    expect(setup.view).toBe("scan");
  });

  it("leaving the page forgets the key, the image and the codes, and a late reply changes nothing", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const { services, setup } = setUp({ "GET /account/authenticators/totp": [notActive(), { status: 410, body: {} }] }, [
      { status: 200, data: { qr_data_uri: image } },
    ]);
    await setup.start();
    setup.activationCode = "1234";
    setup.dispose();
    expect([setup.secret, setup.qrDataUri, setup.codes, setup.activationCode]).toEqual([null, null, [], ""]);
    const get = services.get;
    services.get = async (path: string) => {
      await held;
      return get(path);
    };
    const late = setup.start();
    release();
    await late;
    expect(services.navigate).not.toHaveBeenCalled();
  });
});
