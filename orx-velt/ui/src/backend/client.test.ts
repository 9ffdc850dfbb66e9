import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_POLL_MS, pollInterval } from "../config";
import { HttpBackendClient } from "./client";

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
      return { status: 200, json: async () => ({ status: "success", value }) } as Response;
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
