// Tests of social sign-in (browser and desktop) and of sign-in without the
// auth service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, NO_SERVICE } from "../../shared/config";
import { authFlows } from "./api";
import { consumeSignInState, exchangeToken, newSignInState, socialSignIn } from "./session";

describe("social sign-in state", () => {
  it.each<[string, (s: string, now: number) => boolean]>([
    ["issued state is accepted once", (s, now) => consumeSignInState(s, now) && !consumeSignInState(s, now)],
    ["unknown state is refused", (_s, now) => !consumeSignInState("0".repeat(32), now)],
    ["missing state is refused", (_s, now) => !consumeSignInState(null, now)],
    ["expired state is refused", (s, now) => !consumeSignInState(s, now + 16 * 60 * 1000)],
  ])("%s", (_name, check) => {
    const now = 1_700_000_000_000;
    const s = newSignInState(now);
    expect(s).toMatch(/^[0-9a-f]{32}$/);
    expect(check(s, now)).toBe(true);
  });
});

describe("desktop social sign-in", () => {
  /** Desktop mode (the shell's bridge object on the window) and an auth service answering the social start. */
  function desktop(answer: { url?: string }) {
    const posts: { url: string; body: Record<string, unknown> }[] = [];
    vi.stubGlobal("window", globalThis);
    vi.stubGlobal("__TAURI_INTERNALS__", { invoke: async () => null, transformCallback: () => 0 });
    vi.stubGlobal("fetch", async (url: string, init: { body: string }) => {
      posts.push({ url, body: JSON.parse(init.body) });
      return new Response(JSON.stringify(answer), { status: 200, headers: { "content-type": "application/json" } });
    });
    return posts;
  }
  beforeEach(() => void (config.authBase = "https://auth.test"));
  afterEach(() => (vi.unstubAllGlobals(), void (config.authBase = "")));

  it("without an open-external function it fails before asking the auth service", async () => {
    const posts = desktop({ url: "https://accounts.provider.test/x" });
    await expect(socialSignIn("google", null)).rejects.toThrow("Desktop social sign-in requires an openExternal handler");
    expect(posts).toHaveLength(0);
  });
  it("opens the provider's address with the given function", async () => {
    const posts = desktop({ url: "https://accounts.provider.test/x" });
    const opened: string[] = [];
    await socialSignIn("apple", (u) => opened.push(u));
    expect(opened).toEqual(["https://accounts.provider.test/x"]);
    expect(posts).toHaveLength(1);
    expect(posts[0].url).toMatch(/\/api\/auth\/sign-in\/social$/);
    expect(posts[0].body).toMatchObject({ provider: "apple", disableRedirect: true });
    const cb = String(posts[0].body.callbackURL);
    expect(cb).toMatch(/\/oauth\/desktop-complete\?state=[0-9a-f]{32}$/);
    expect(posts[0].body.errorCallbackURL).toBe(cb);
    expect(posts[0].body.newUserCallbackURL).toBe(cb);
  });
  it("an answer without an address fails", async () => {
    desktop({});
    await expect(socialSignIn("google", () => undefined)).rejects.toThrow("Could not start social sign-in");
  });
});

describe("sign-in without the auth service", () => {
  afterEach(() => (vi.unstubAllGlobals(), void (config.authBase = "")));

  it("with no address set, each step says so before any request", async () => {
    const f = vi.fn();
    vi.stubGlobal("fetch", f);
    config.authBase = "";
    await expect(authFlows.signIn("a@b.test", "password1")).rejects.toThrow(NO_SERVICE);
    await expect(authFlows.socialStart("google", "x")).rejects.toThrow(NO_SERVICE);
    await expect(exchangeToken("sess")).rejects.toThrow(NO_SERVICE);
    expect(f).not.toHaveBeenCalled();
  });

  it.each([
    ["a page of the app", new Response("<!doctype html><p>app</p>", { status: 200, headers: { "content-type": "text/html" } })],
    ["a body that does not parse", new Response("{", { status: 200, headers: { "content-type": "application/json" } })],
    ["a gateway error page", new Response("bad gateway", { status: 502 })],
  ])("%s is no answer: the form says the service cannot be reached", async (_n, reply) => {
    config.authBase = "https://auth.test";
    vi.stubGlobal("fetch", async () => reply);
    await expect(authFlows.signIn("a@b.test", "password1")).rejects.toMatchObject({ code: "UNREACHABLE" });
  });

  it("the service's own refusal keeps its text", async () => {
    config.authBase = "https://auth.test";
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ code: "INVALID", message: "Invalid email or password" }), { status: 401, headers: { "content-type": "application/json" } }));
    await expect(authFlows.signIn("a@b.test", "password1")).rejects.toThrow("Invalid email or password");
  });
});
