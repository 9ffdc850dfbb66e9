// Tests of file uploads through the backend.
import { afterEach, describe, expect, it, vi } from "vitest";
import { putFile, uploadThrough } from "./upload";
import type { BackendClient } from "./client";

/** An XMLHttpRequest stand-in that answers every send with the given outcome. */
function stubXhr(outcome: { status: number; etag?: string | null; text?: string } | "network") {
  const sent: { method: string; url: string; headers: Record<string, string>; body: unknown }[] = [];
  class FakeXhr {
    status = 0;
    responseText = "";
    upload: { onprogress?: (e: { lengthComputable: boolean; loaded: number; total: number }) => void } = {};
    onload?: () => void;
    onerror?: () => void;
    private req = { method: "", url: "", headers: {} as Record<string, string>, body: undefined as unknown };
    open(method: string, url: string) {
      this.req.method = method;
      this.req.url = url;
    }
    setRequestHeader(k: string, v: string) {
      this.req.headers[k] = v;
    }
    getResponseHeader(k: string) {
      return k === "ETag" && outcome !== "network" ? (outcome.etag ?? null) : null;
    }
    send(body: unknown) {
      this.req.body = body;
      sent.push(this.req);
      queueMicrotask(() => {
        this.upload.onprogress?.({ lengthComputable: true, loaded: 1, total: 4 });
        if (outcome === "network") return this.onerror?.();
        this.status = outcome.status;
        this.responseText = outcome.text ?? "";
        this.onload?.();
      });
    }
  }
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
  return sent;
}
afterEach(() => vi.unstubAllGlobals());

describe("file upload", () => {
  it.each([
    ['"abc123"', "abc123"],
    ["W/\"weak\"", "W/weak"],
    ["plain", "plain"],
    [null, null],
  ])("a 2xx answer gives the ETag %s as %s", async (etag, want) => {
    const sent = stubXhr({ status: 200, etag });
    const pct: number[] = [];
    await expect(putFile("https://store.test/put", new Blob(["data"]), "image/png", (p) => pct.push(p))).resolves.toBe(want);
    expect(sent[0]).toMatchObject({ method: "PUT", url: "https://store.test/put", headers: { "Content-Type": "image/png" } });
    expect(pct).toEqual([25]);
  });
  it.each([
    [{ status: 403, text: "AccessDenied" }, "Upload failed (403): AccessDenied"],
    [{ status: 500, text: "" }, "Upload failed (500): "],
    ["network" as const, "Network error during upload"],
  ])("a failure is reported (%j)", async (outcome, text) => {
    stubXhr(outcome);
    await expect(putFile("https://store.test/put", new Blob(["x"]), "image/png")).rejects.toThrow(text);
  });
  it("uploads through a backend action: signed address, PUT, key and unquoted ETag", async () => {
    const sent = stubXhr({ status: 201, etag: '"e1"' });
    const calls: unknown[] = [];
    const client = {
      action: async (fn: string, args: unknown) => (calls.push([fn, args]), { uploadUrl: "https://store.test/signed", storageKey: "k/1" }),
      mutation: async () => {
        throw new Error("not a mutation");
      },
    } as unknown as BackendClient;
    const file = new File(["zz"], "a.bin");
    const r = await uploadThrough(client, "storage.getMediaUploadUrl", { gameId: "g1" }, file);
    expect(r).toEqual({ storageKey: "k/1", publicUrl: undefined, etag: "e1" });
    expect(calls).toEqual([["storage.getMediaUploadUrl", { gameId: "g1", fileName: "a.bin", contentType: "application/octet-stream" }]]);
    expect(sent[0].headers["Content-Type"]).toBe("application/octet-stream");
  });
});
