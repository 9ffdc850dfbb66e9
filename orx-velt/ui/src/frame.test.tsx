// @vitest-environment jsdom
// The window's frame as a signed-in user meets it: a session record whose
// nickname is no text, and a header or footer that fails to render, leave
// the rest of the window standing.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { clearToken, storeToken } from "./features/auth/cookie";
import { sessionStartUp } from "./features/auth/session";
import { useAuthStore, type SessionUserAnswer } from "./features/auth/store";
import { readToken } from "./features/auth/cookie";
import { SESSION_UNUSABLE } from "./features/auth/session";
import { cleanup, render, settle, type Answers } from "./shared/testing/render";

const fails = vi.hoisted(() => ({ header: false, footer: false, notice: false, window: false }));
const boom = (what: string) => {
  throw new Error(what);
};

vi.mock("./features/social/components/ChatButton", async (original) => {
  const real = await original<typeof import("./features/social/components/ChatButton")>();
  return { ChatButton: () => (fails.header ? boom("chat button broke") : real.ChatButton()) };
});
vi.mock("./shared/components/shell/StatusBadges", async (original) => {
  const real = await original<typeof import("./shared/components/shell/StatusBadges")>();
  return { ...real, StatusBadges: () => (fails.footer ? boom("badges broke") : real.StatusBadges()) };
});
vi.mock("./features/social/components/messageNotices", async (original) => {
  const real = await original<typeof import("./features/social/components/messageNotices")>();
  return { ...real, FloatingDm: () => (fails.notice ? boom("floating chat broke") : real.FloatingDm()) };
});
vi.mock("./shared/components/Background", async (original) => {
  const real = await original<typeof import("./shared/components/Background")>();
  return { ...real, Background: () => (fails.window ? boom("background broke") : real.Background()) };
});

const record = (nickname: unknown): SessionUserAnswer =>
  ({ betterAuthUserId: "u1", email: "player@example.test", profile: { _id: "p1", nickname, role: "user" } }) as SessionUserAnswer;
const withProfile = (profile: unknown) => ({ betterAuthUserId: "u1", email: "player@example.test", profile });

const click = (e: Element | null | undefined) =>
  act(async () => void e!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));

const byLabel = (host: HTMLElement, label: string) => host.querySelector(`[aria-label="${label}"]`);

/** The App on a page of text alone (jsdom draws nothing) at `path`, its session started with the backend's `session` record and the other `answers`. */
async function start(session: unknown, answers: Answers = {}, path = "/contact") {
  window.history.replaceState(null, "", path);
  storeToken("sess");
  const host = await render(<App />, { "chat.getUnreadCount": 0, "users.getSessionUser": session, ...answers });
  await act(() => sessionStartUp("sess"));
  await settle();
  return host;
}

/** The App signed in with the backend's record of a user of this nickname. */
async function app(nickname: unknown, answers: Answers = {}) {
  const host = await start(record(nickname), answers);
  expect(useAuthStore.getState().isAuthenticated).toBe(true);
  return host;
}

describe("the window's frame", () => {
  // jsdom has no media queries (the theme follows a light system) and no canvas (no background is drawn).
  beforeEach(() => {
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }));
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  });
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    clearToken();
    fails.header = fails.footer = fails.notice = fails.window = false;
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it.each<[string, unknown, string]>([
    ["an object", { first: "P" }, "player@example.test"],
    ["a number", 42, "player@example.test"],
    ["a list", ["P"], "player@example.test"],
    ["a text", "Player", "Player"],
  ])("with a nickname that is %s opens the account menu and the drawer", async (_, nickname, shown) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await app(nickname);
    await click(byLabel(host, "Account menu"));
    expect(host.querySelector('[role="menu"]')?.parentElement?.textContent).toContain(shown);
    await click(byLabel(host, "Open menu"));
    const drawer = host.querySelector('[role="dialog"][aria-label="Menu"]');
    expect(drawer?.textContent).toContain(shown);
    expect(host.querySelector("header")).not.toBeNull();
    expect(host.querySelector("main")).not.toBeNull();
    expect(errors).not.toHaveBeenCalled();
  });

  it("with a wallet address that is no text opens the account menu, which offers to connect a wallet", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await app("Player", { "users.getMe": { nickname: "Player", walletAddress: { hex: "0x0000000000000000000000000000000000000001" } } });
    await click(byLabel(host, "Account menu"));
    const menu = host.querySelector('[role="menu"]');
    expect(menu?.textContent).toContain("Connect Wallet");
    expect(host.querySelector('[data-testid="header-error"]')).toBeNull();
    expect(host.querySelector('nav[aria-label="Main"]')).not.toBeNull();
    expect(errors).not.toHaveBeenCalled();
  });

  it.each<[string, unknown]>([
    ["a profile of null", withProfile(null)],
    ["a profile that is a list", withProfile([{ _id: "p1" }])],
    ["a profile that is a number", withProfile(7)],
    ["a profile without its id", withProfile({ nickname: "Player", role: "user" })],
    ["a record that is a text", "player"],
  ])("with a session answer of %s ends signed out with a note, the token kept", async (_, session) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await start(session, {}, "/account");
    const state = useAuthStore.getState();
    expect([state.isAuthenticated, state.isInitialized, state.isLoading]).toEqual([false, true, false]);
    const header = host.querySelector("header")!;
    expect([...header.querySelectorAll("button")].some((b) => b.textContent === "Sign In")).toBe(true);
    expect(header.querySelector('[aria-label="Loading session"]')).toBeNull();
    expect(window.location.pathname).toBe("/games"); // the account pages are for a signed-in user
    expect(document.body.textContent).toContain(SESSION_UNUSABLE);
    expect(readToken()).toBe("sess");
  });

  it.each<["header" | "footer", string]>([
    ["header", "chat button broke"],
    ["footer", "badges broke"],
  ])("keeps the page when the %s fails, says so in its place and shows it again on retry", async (part, message) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fails[part] = true;
    const host = await app("Player");
    const alert = host.querySelector(`[data-testid="${part}-error"]`);
    expect(alert?.getAttribute("role")).toBe("alert");
    expect(alert?.textContent).toContain(`The ${part} could not be shown: ${message}.`);
    expect(host.querySelector("main")).not.toBeNull();
    const other = part === "header" ? "footer" : "header";
    expect(host.querySelector(other)?.classList.contains("frame-error")).toBe(false);
    fails[part] = false;
    await click([...alert!.querySelectorAll("button")].find((b) => b.textContent === "Try again"));
    expect(host.querySelector(`[data-testid="${part}-error"]`)).toBeNull();
    expect(host.querySelector(part)).not.toBeNull();
  });

  it("drops a notice that fails, and the header, page and footer stand", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fails.notice = true;
    const host = await app("Player");
    for (const part of ["header", "main", "footer"]) expect(host.querySelector(part)).not.toBeNull();
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it("says what failed in place of the window when a part outside the frame's boundaries fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fails.window = true;
    const host = await app("Player");
    const alert = host.querySelector('[data-testid="window-error"]');
    expect(alert?.getAttribute("role")).toBe("alert");
    expect(alert?.textContent).toContain("The launcher could not be shown");
    expect(alert?.textContent).toContain("An error stopped it: background broke.");
    expect([...alert!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Reload"]);
  });
});
