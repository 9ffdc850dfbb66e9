// Tests of the backend client: service health, answers, the poll interval
// and live queries.
import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_POLL_MS, NO_SERVICE, pollInterval } from "../config";

import { HttpBackendClient, ServiceUnreachable, type ServiceHealth } from "./client";

const answer = (value: unknown, status = 200) =>
  new Response(JSON.stringify({ status: "success", value }), { status, headers: { "content-type": "application/json" } });

afterEach(() => vi.unstubAllGlobals());

describe("service health", () => {
  it("marks the service unreachable while calls get no answer, and recovers by itself", async () => {
    let up = false;
    vi.stubGlobal("fetch", vi.fn(async () => (up ? answer(["g1"]) : Promise.reject(new TypeError("Failed to fetch")))));
    const c = new HttpBackendClient("http://backend.test", 20);
    const seen: ServiceHealth[] = [];
    c.onHealth((h) => seen.push(h));
    const values: unknown[] = [];
    const off = c.subscribe("purchases.listMyOwnedIds", {}, (v) => values.push(v));
    await vi.waitFor(() => expect(c.health().waiting).toBe(1));
    expect(c.health().unreachableSince).not.toBeNull();
    expect(c.health().error).toBe("Failed to fetch");
    await expect(c.query("games.getGame", {})).rejects.toBeInstanceOf(ServiceUnreachable);

    const woke = c.waitForRetry(60_000); // the service answering again wakes waiters
    up = true;
    await woke;
    await vi.waitFor(() => expect(values).toEqual([["g1"]]));
    expect(c.health()).toEqual({ unreachableSince: null, error: null, waiting: 0 });
    expect(seen.some((h) => h.waiting === 1)).toBe(true);
    off();
  });

  it("a gateway error without the API's answer counts as no answer; an application error does not", async () => {
    const replies = [new Response("bad gateway", { status: 502 }), new Response(JSON.stringify({ status: "error", errorMessage: "nope" }), { status: 200, headers: { "content-type": "application/json" } })];
    vi.stubGlobal("fetch", vi.fn(async () => replies.shift()!));
    const c = new HttpBackendClient("http://backend.test", 1000);
    await expect(c.query("a.b", {})).rejects.toThrow("The service answered 502");
    expect(c.health().unreachableSince).not.toBeNull();
    await expect(c.query("a.b", {})).rejects.toThrow("nope");
    expect(c.health().unreachableSince).toBeNull();
  });

  it.each([
    ["with a value", () => answer(["g1"])],
    ["with an application error", () => new Response(JSON.stringify({ status: "error", errorMessage: "not allowed" }), { status: 200, headers: { "content-type": "application/json" } })],
  ])("a live query that waited for the service stops waiting once the service answers it %s", async (_name, reply) => {
    let up = false;
    vi.stubGlobal("fetch", vi.fn(async () => (up ? reply() : Promise.reject(new TypeError("Failed to fetch")))));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = new HttpBackendClient("http://backend.test", 1000);
    const seen: number[] = [];
    c.onHealth((h) => seen.push(h.waiting));
    const off = c.subscribe("purchases.listMyOwnedIds", {}, () => {});
    await vi.waitFor(() => expect(c.health().waiting).toBe(1));
    up = true;
    c.retry();
    await vi.waitFor(() => expect(c.health().unreachableSince).toBeNull());
    await vi.waitFor(() => expect(c.health().waiting).toBe(0));
    expect(seen.at(-1)).toBe(0); // the listeners were told
    off();
    vi.mocked(console.warn).mockRestore();
  });

  it("a call that hangs times out as unreachable; retry() wakes waiters at once", async () => {
    vi.stubGlobal("fetch", vi.fn((_u: string, init: RequestInit) => new Promise((_r, rej) => init.signal!.addEventListener("abort", () => rej(new DOMException("aborted", "AbortError"))))));
    const c = new HttpBackendClient("http://backend.test", 1000, 30);
    await expect(c.query("a.b", {})).rejects.toThrow("The service did not answer within 0.03 s");
    const t0 = Date.now();
    const w = c.waitForRetry(60_000);
    c.retry();
    await w;
    expect(Date.now() - t0).toBeLessThan(1000);
  });
});

describe("what counts as the backend's answer", () => {
  const html = "<!doctype html><html><body><div id=root></div></body></html>";
  it.each([
    ["the app's own page", new Response(html, { status: 200, headers: { "content-type": "text/html" } })],
    ["JSON under another content type", new Response(JSON.stringify({ status: "success", value: 1 }), { status: 200, headers: { "content-type": "text/plain" } })],
    ["a body that does not parse", new Response("{\"status\":", { status: 200, headers: { "content-type": "application/json" } })],
    ["JSON that is not an answer", new Response(JSON.stringify(["x"]), { status: 200, headers: { "content-type": "application/json" } })],
    ["an answer without its value", new Response(JSON.stringify({ status: "success" }), { status: 200, headers: { "content-type": "application/json" } })],
  ])("%s is no answer: the service counts as unreachable", async (_name, reply) => {
    vi.stubGlobal("fetch", vi.fn(async () => reply));
    const c = new HttpBackendClient("https://backend.test", 1000);
    await expect(c.query("a.b", {})).rejects.toBeInstanceOf(ServiceUnreachable);
    expect(c.health().unreachableSince).not.toBeNull();
    expect(c.health().error).toMatch(/did not answer as the backend \(status 200/);
  });

  it("with no address set, no request is made and the service is unreachable with that reason", async () => {
    const f = vi.fn();
    vi.stubGlobal("fetch", f);
    const c = new HttpBackendClient("", 1000);
    const off = c.subscribe("games.listGames", {}, () => {});
    await vi.waitFor(() => expect(c.health().waiting).toBe(1));
    expect(c.health().error).toBe(NO_SERVICE);
    await expect(c.mutation("a.b", {})).rejects.toThrow(NO_SERVICE);
    expect(f).not.toHaveBeenCalled();
    off();
  });

  it("a failing live query warns once per failure, not on every poll", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = new HttpBackendClient("https://backend.test", 5);
    const off = c.subscribe("games.listGames", {}, () => {});
    await new Promise((r) => setTimeout(r, 80));
    off();
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});

describe("poll interval setting", () => {
  it.each<[unknown, number]>([
    [5000, 5000],
    ["750", 750],
    [undefined, DEFAULT_POLL_MS],
    ["", DEFAULT_POLL_MS],
    ["fast", DEFAULT_POLL_MS],
    [0, DEFAULT_POLL_MS],
    [-10, DEFAULT_POLL_MS],
    [2.5, DEFAULT_POLL_MS],
    [null, DEFAULT_POLL_MS],
  ])("%j gives %d ms", (setting, ms) => expect(pollInterval(setting)).toBe(ms));
});

describe("live queries", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  it("are re-read at the configured interval and only changes are delivered", async () => {
    vi.useFakeTimers();
    let value = 1;
    const paths: string[] = [];
    vi.stubGlobal("fetch", async (url: string, init: { body: string }) => {
      expect(url).toBe("https://backend.test/api/query");
      paths.push(JSON.parse(init.body).path);
      return answer(value);
    });
    const client = new HttpBackendClient("https://backend.test", 5000);
    const seen: number[] = [];
    const stop = client.subscribe<number>("games.list", {}, (v) => seen.push(v));
    await vi.advanceTimersByTimeAsync(0);
    expect(paths).toEqual(["games:list"]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(paths).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(paths).toHaveLength(2);
    value = 2;
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([1, 2]);
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(paths).toHaveLength(3);
  });
});
