import { afterEach, describe, expect, it, vi } from "vitest";
import { accountDisplayName, accountInitials } from "$lib/layout/account";
import { cutLabel } from "$lib/layout/breadcrumbs.svelte";
import { HELP_ORIGIN_MISSING, HELP_ORIGIN_REFUSED, helpCentreTarget } from "$lib/layout/help-centre";
import { movingWithin, pageButtons, pageHref, parsePageParam, withoutPage } from "$lib/layout/pagination";
import { SidebarState, sidebarOpenFromCookie } from "$lib/layout/sidebar.svelte";
import { subjectKey } from "$lib/layout/vocabulary";
import { ageInYears } from "$lib/patients/age";
import { PatientDetailStore, patientPollDelay } from "$lib/patients/patient-detail-store.svelte";
import { buildPatientBody, emptyPatientForm, formFromPatient, validationMessages } from "$lib/patients/patient-body";
import { searchAddress } from "$lib/patients/search-address";
import { dayGroupOf, groupByDay } from "$lib/sessions/day-groups";
import { formatCaptureDuration } from "$lib/sessions/duration";
import { PatientFinderState } from "$lib/sessions/patient-finder.svelte";

// Local dates of this file are in a zone with a 23-hour and a 25-hour day (Paris, 2026-03-29 and
// 2026-10-25); the tables below are built when the file loads, so the zone is set first.
process.env.TZ = "Europe/Paris";

const spaces = (text: string) => text.replace(/\s/g, " ");

describe("the page parameter", () => {
  it.each([
    [null, 1],
    ["1", 1],
    ["2", 2],
    ["40", 40],
    ["0", null],
    ["abc", null],
    ["1.5", null],
    ["-1", null],
    ["01", null],
    [" 2", null],
    ["1e3", null],
    ["", null],
    ["99999999999999999999", null],
  ])("%j reads as %j", (value, page) => {
    expect(parsePageParam(value)).toBe(page);
  });

  it("is removed with the other parameters kept, and page 1 carries none", () => {
    const url = new URL("http://x/patients?search=mart&page=abc&sort=a");
    expect(withoutPage(url)).toBe("/patients?search=mart&sort=a");
    expect(withoutPage(new URL("http://x/sessions?page=0"))).toBe("/sessions");
    expect(pageHref(url, 1)).toBe("/patients?search=mart&sort=a");
    expect(pageHref(url, 3)).toBe("/patients?search=mart&page=3&sort=a");
  });

  it.each([
    [1, 1, [1]],
    [1, 2, [1, 2]],
    [1, 5, [1, 2, "gap", 5]],
    [3, 5, [1, 2, 3, 4, 5]],
    [5, 9, [1, "gap", 4, 5, 6, "gap", 9]],
    [9, 9, [1, "gap", 8, 9]],
    [2, 4, [1, 2, 3, 4]],
  ])("page %i of %i shows %j", (current, total, buttons) => {
    expect(pageButtons(current, total)).toEqual(buttons);
  });

  it("a search sets the trimmed text, drops the page and keeps the rest", () => {
    const url = new URL("http://x/patients?page=3&search=old&x=1");
    expect(searchAddress(url, "  mart ")).toBe("/patients?search=mart&x=1");
    expect(searchAddress(url, "   ")).toBe("/patients?x=1");
  });
});

describe("a list moving within itself", () => {
  const at = (address: string | null) => (address === null ? null : { url: new URL(address, "app://localhost") });
  it.each([
    // [from, to, the list's path now, dimmed]
    [null, null, "/sessions", false],
    ["/sessions", "/sessions?page=2", "/sessions", true],
    ["/sessions?page=2", "/sessions", "/sessions", true],
    ["/patients", "/patients?search=dur", "/patients", true],
    ["/patients", "/patients", "/patients", true],
    // Arriving from another page: the list that is drawn before the navigation ends is not dimmed.
    ["/sessions", "/patients", "/patients", false],
    ["/patients/p-1", "/patients", "/patients", false],
    ["/dashboard", "/sessions", "/sessions", false],
    // Leaving the list for another page: it stays as it is until the other page shows.
    ["/sessions", "/patients", "/sessions", false],
    ["/patients", "/patients/p-1", "/patients", false],
  ])("from %j to %j on %j: %j", (from, to, pathname, dimmed) => {
    expect(movingWithin({ from: at(from), to: at(to) }, pathname)).toBe(dimmed);
  });
});

describe("day groups around local midnight", () => {
  it.each([
    ["yesterday 23:59 at 00:01", new Date(2026, 5, 10, 23, 59), new Date(2026, 5, 11, 0, 1), "yesterday"],
    ["today 00:00 at 23:59", new Date(2026, 5, 11, 0, 0), new Date(2026, 5, 11, 23, 59), "today"],
    ["a moment in the future", new Date(2026, 5, 12, 9, 0), new Date(2026, 5, 11, 9, 0), "today"],
    ["2 days ago", new Date(2026, 5, 9, 12, 0), new Date(2026, 5, 11, 0, 1), "this_week"],
    ["7 days ago at 23:59", new Date(2026, 5, 4, 23, 59), new Date(2026, 5, 11, 0, 1), "this_week"],
    ["8 local days ago", new Date(2026, 5, 3, 23, 59), new Date(2026, 5, 11, 0, 1), "older"],
    ["across the short day of the clock change", new Date(2026, 2, 29, 0, 10), new Date(2026, 2, 30, 0, 5), "yesterday"],
    ["across the long day of the clock change", new Date(2026, 9, 24, 23, 30), new Date(2026, 9, 25, 23, 50), "yesterday"],
    ["over a year's end", new Date(2026, 11, 31, 22, 0), new Date(2027, 0, 1, 8, 0), "yesterday"],
  ])("%s", (_, created, now, group) => {
    expect(dayGroupOf(created, now)).toBe(group);
  });

  it("groups keep the fixed order, skip empty ones and keep each page's order", () => {
    const now = new Date(2026, 5, 11, 10, 0);
    const at = (d: number, h: number) => ({ id: `${d}-${h}`, created_at: new Date(2026, 5, d, h).toISOString() });
    const items = [at(11, 9), at(11, 8), at(1, 9), at(9, 9), at(11, 7)];
    const groups = groupByDay(items, (i) => i.created_at, now);
    expect(groups.map((g) => [g.group, g.items.map((i) => i.id)])).toEqual([
      ["today", ["11-9", "11-8", "11-7"]],
      ["this_week", ["9-9"]],
      ["older", ["1-9"]],
    ]);
  });
});

describe("capture durations", () => {
  it.each([
    [0, "en", "0 min"],
    [-5, "en", "0 min"],
    [Number.NaN, "en", "0 min"],
    [1, "en", "1 min"],
    [29_999, "en", "1 min"],
    [89_999, "en", "1 min"],
    [90_000, "en", "2 min"],
    [3_569_999, "en", "59 min"],
    [3_570_000, "en", "1 hr"],
    [3_600_000, "en", "1 hr"],
    [3_660_000, "en", "1 hr 1 min"],
    [45_000_000, "en", "12 hr 30 min"],
    [3_600_000, "fr", "1 h"],
    [5_400_000, "fr", "1 h 30 min"],
  ])("%d ms in %s reads %j", (ms, locale, text) => {
    expect(spaces(formatCaptureDuration(ms, locale))).toBe(text);
  });
});

describe("the patient body", () => {
  const form = (fields: Partial<ReturnType<typeof emptyPatientForm>>) => ({ ...emptyPatientForm(), ...fields });

  it.each([
    ["names only, trimmed", form({ firstName: "  Zoé ", lastName: " Durand" }), { first_name: "Zoé", last_name: "Durand" }],
    ["sex U and blank optional fields", form({ firstName: "A", lastName: "B", sex: "U", email: "  ", phone: "", misc: "\n" }), { first_name: "A", last_name: "B" }],
    [
      "every optional field given",
      form({
        firstName: "A",
        lastName: "B",
        dateOfBirth: "1990-02-28",
        sex: "F",
        email: " a@b.fr ",
        phone: "+33 1 23",
        city: "Lyon",
        address: "1 rue X",
        misc: "note",
      }),
      {
        first_name: "A",
        last_name: "B",
        date_of_birth: "1990-02-28",
        sex: "F",
        email: "a@b.fr",
        phone_number: "+33 1 23",
        city: "Lyon",
        address: "1 rue X",
        misc: "note",
      },
    ],
    ["a cleared e-mail is left out", form({ firstName: "A", lastName: "B", email: "", phone: "0102" }), { first_name: "A", last_name: "B", phone_number: "0102" }],
  ])("%s", (_, values, body) => {
    expect(buildPatientBody(values)).toEqual(body);
  });

  it("the edit form starts from the record, absent values as empty texts", () => {
    expect(formFromPatient({ first_name: "A", last_name: "B", email: null, sex: "X", phone_number: "01", date_of_birth: null })).toEqual(
      form({ firstName: "A", lastName: "B", phone: "01" }),
    );
  });

  it("field messages come from a validation refusal only, joined by spaces per field", () => {
    const refusal = {
      code: "validation_error",
      errors: [
        { field: "email", message: "Enter a valid email address." },
        { field: "email", message: "Too long." },
        { field: "first_name", message: "This field is required." },
        { field: "unknown", message: "ignored" },
        { field: "city" },
      ],
    };
    expect(validationMessages(refusal)).toEqual({ email: "Enter a valid email address. Too long.", first_name: "This field is required." });
    expect(validationMessages({ code: "conflict", errors: [] })).toBeNull();
    expect(validationMessages("Bad gateway")).toBeNull();
  });
});

describe("layout rules", () => {
  it.each([
    [{ profession: { vocabulary: { subject: "client" } } }, "client"],
    [{ profession: { vocabulary: { subject: "patient" } } }, "patient"],
    [{ profession: { vocabulary: { subject: "other" } } }, "patient"],
    [{ profession: { name: "Coach" } }, "patient"],
    [null, "patient"],
  ])("vocabulary %j names %s", (me, key) => {
    expect(subjectKey(me)).toBe(key);
  });

  it.each([
    [{ first_name: "camille", last_name: "martin", email: "c@x" }, "CM", "camille martin"],
    [{ first_name: "Élodie", last_name: "", email: "e@x" }, "É", "Élodie"],
    [{ first_name: "", last_name: "Martin", email: "zoe@x" }, "M", "zoe@x"],
    [{ first_name: "", last_name: "", email: "zoe@x" }, "Z", "zoe@x"],
    [{}, "?", ""],
  ])("account %j shows %s and %s", (me, initials, name) => {
    expect(accountInitials(me)).toBe(initials);
    expect(accountDisplayName(me)).toBe(name);
  });

  it.each([
    [true, "fr", "https://sarvo.example", "sarvo.example", { url: "https://sarvo.example/fr/aide/" }],
    [true, "en", "https://app.sarvo.example/", "sarvo.example", { url: "https://app.sarvo.example/en/help/" }],
    [true, "en", "http://sarvo.example", "sarvo.example", { error: HELP_ORIGIN_REFUSED }],
    [true, "en", "https://sarvo.example.evil.test", "sarvo.example", { error: HELP_ORIGIN_REFUSED }],
    [true, "en", "https://evilsarvo.example", "sarvo.example", { error: HELP_ORIGIN_REFUSED }],
    [true, "en", "http://127.0.0.1:9000", "sarvo.example", { error: HELP_ORIGIN_REFUSED }],
    [true, "en", "", "sarvo.example", { error: HELP_ORIGIN_MISSING }],
    [false, "fr", "", "sarvo.example", { url: "http://localhost:3000/fr/aide/" }],
  ])("desktop %s, %s, origin %j", (desktop, locale, serviceOrigin, serviceDomain, target) => {
    expect(helpCentreTarget({ desktop, locale, serviceOrigin, serviceDomain, pageOrigin: "http://localhost:3000" })).toEqual(target);
  });

  it.each([
    ["Camille Bernard", "Camille Bernard"],
    ["Marie-Christine Abcdefghij", "Marie-Christine Abcd…"],
    ["Jean-Baptiste        Dupont", "Jean-Baptiste…"],
  ])("the crumb of %j is %j", (name, crumb) => {
    expect(cutLabel(name)).toBe(crumb);
  });

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["0", true],
  ])("the side-bar cookie %j means open: %s", (value, open) => {
    expect(sidebarOpenFromCookie(value)).toBe(open);
  });

  it("Ctrl+B and Command+B toggle the side bar and write its cookie for 7 days", () => {
    const sidebar = new SidebarState();
    const writes: string[] = [];
    let owner: object | null = document;
    while (owner && !Object.getOwnPropertyDescriptor(owner, "cookie")) owner = Object.getPrototypeOf(owner);
    const descriptor = Object.getOwnPropertyDescriptor(owner!, "cookie")!;
    vi.spyOn(document, "cookie", "set").mockImplementation((text: string) => {
      writes.push(text);
      descriptor.set!.call(document, text);
    });
    const key = (init: KeyboardEventInit) => sidebar.handleKey(new KeyboardEvent("keydown", { key: "b", ...init }));
    expect(key({ ctrlKey: true })).toBe(true);
    expect(sidebar.open).toBe(false);
    expect(key({ metaKey: true })).toBe(true);
    expect(sidebar.open).toBe(true);
    expect(key({})).toBe(false);
    expect(key({ ctrlKey: true, shiftKey: true })).toBe(false);
    expect(writes).toEqual([
      "sidebar:state=false; path=/; max-age=604800; SameSite=Lax",
      "sidebar:state=true; path=/; max-age=604800; SameSite=Lax",
    ]);
    sidebar.isMobile = true;
    key({ ctrlKey: true });
    expect([sidebar.open, sidebar.openMobile]).toEqual([true, true]);
  });
});

describe("the patient finder", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function fakeClient() {
    const calls: Array<{ query: Record<string, unknown>; signal: AbortSignal; resolve: (v: unknown) => void }> = [];
    const client = {
      GET: vi.fn((_path: string, options: { params: { query: Record<string, unknown> }; signal: AbortSignal }) => {
        return new Promise((resolve, reject) => {
          calls.push({ query: options.params.query, signal: options.signal, resolve });
          options.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        });
      }),
    };
    return { client, calls };
  }
  const page = (names: string[], count = names.length) => ({
    data: { results: names.map((n) => ({ uuid: n, first_name: n, last_name: n, date_of_birth: null, last_session_at: null })), count, next: null },
    error: undefined,
  });

  it("reads 250 ms after the last keystroke, from page 1, and drops the reply it replaced", async () => {
    vi.useFakeTimers();
    const { client, calls } = fakeClient();
    const finder = new PatientFinderState(client as never);
    finder.reset();
    expect(calls.map((c) => c.query)).toEqual([{ page: 1, page_size: 6, search: undefined }]);
    calls[0].resolve(page(["a", "b"], 13));
    await vi.runAllTimersAsync();
    expect(finder.totalPages).toBe(3);
    finder.setPage(3);
    expect(calls[1].query).toEqual({ page: 3, page_size: 6, search: undefined });

    for (const text of ["m", "ma", "mar"]) {
      finder.setSearch(text);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(calls.length).toBe(2);
    expect(finder.page).toBe(1);
    await vi.advanceTimersByTimeAsync(50);
    expect(calls.length).toBe(3);
    expect(calls[2].query).toEqual({ page: 1, page_size: 6, search: "mar" });
    expect(calls[1].signal.aborted).toBe(true);
    // The replaced read answers late: nothing of it is shown.
    calls[1].resolve(page(["late"]));
    calls[2].resolve(page(["Martin"], 1));
    await vi.runAllTimersAsync();
    expect(finder.patients.map((p) => p.uuid)).toEqual(["Martin"]);
    expect(finder.loading).toBe(false);
  });

  it("a refusal keeps the list; closing cancels the pending search and the read", async () => {
    vi.useFakeTimers();
    const { client, calls } = fakeClient();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const finder = new PatientFinderState(client as never);
    finder.reset();
    calls[0].resolve(page(["a"]));
    await vi.runAllTimersAsync();
    finder.setSearch("zz");
    await vi.advanceTimersByTimeAsync(250);
    calls[1].resolve({ data: undefined, error: { code: "server_error" } });
    await vi.runAllTimersAsync();
    expect(finder.patients.map((p) => p.uuid)).toEqual(["a"]);
    expect(errors).toHaveBeenCalledWith("PatientFinder : échec API du chargement des patients", { code: "server_error" });

    finder.setSearch("zzz");
    finder.cancel();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls.length).toBe(2);
    finder.setPage(1);
    finder.reset();
    finder.cancel();
    expect(calls[2].signal.aborted).toBe(true);
    await vi.runAllTimersAsync();
    expect(errors).toHaveBeenCalledTimes(1);
  });
});

describe("the age rule", () => {
  const on = (y: number, mo: number, d: number) => new Date(y, mo - 1, d, 12, 0);
  it.each([
    ["born 29 February, on 28 February of a non-leap year", "2000-02-29", on(2023, 2, 28), 22],
    ["born 29 February, on 1 March of a non-leap year", "2000-02-29", on(2023, 3, 1), 23],
    ["born 29 February, on 29 February", "2000-02-29", on(2024, 2, 29), 24],
    ["the day before the birthday", "1990-06-15", on(2026, 6, 14), 35],
    ["on the birthday", "1990-06-15", on(2026, 6, 15), 36],
    ["born today", "2026-06-15", on(2026, 6, 15), 0],
    ["a date in the future", "2026-06-16", on(2026, 6, 15), null],
    ["a date that does not exist", "2023-02-29", on(2026, 6, 15), null],
    ["a month 13", "2000-13-01", on(2026, 6, 15), null],
    ["not a date", "15/06/1990", on(2026, 6, 15), null],
    ["no date", null, on(2026, 6, 15), null],
  ])("%s", (_, birth, today, age) => {
    expect(ageInYears(birth, today)).toBe(age);
  });
});

describe("the patient record's poll delays", () => {
  it.each([
    ["updating", 2_000],
    ["waiting_for_report", 15_000],
    ["up_to_date", null],
    ["failed", null],
    [undefined, null],
  ])("%s waits %s", (status, delay) => {
    expect(patientPollDelay(status)).toBe(delay);
  });
});

describe("PatientDetailStore", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("polls every 2 s while updating and stops with the reply that brings up_to_date", async () => {
    vi.useFakeTimers();
    const replies = ["updating", "up_to_date"];
    const GET = vi.fn(async () => ({ data: { uuid: "p1", record_update_status: replies.shift() ?? "up_to_date" }, error: undefined }));
    let current = { uuid: "p1", record_update_status: "updating" } as never as import("$lib/patients/record").PatientRecord;
    const store = new PatientDetailStore({ client: { GET } as never, getCurrent: () => current, adopt: (p) => (current = p) });
    store.startPolling();
    await vi.advanceTimersByTimeAsync(1_999);
    expect(GET).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(GET).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(GET).toHaveBeenCalledTimes(2);
    expect(current.record_update_status).toBe("up_to_date");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(GET).toHaveBeenCalledTimes(2);
    // A refresh asked while one runs joins it.
    await Promise.all([store.refresh(), store.refresh()]);
    expect(GET).toHaveBeenCalledTimes(3);
    store.destroy();
  });
});
