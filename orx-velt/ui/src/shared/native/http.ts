// Page side of the shell's HTTP client (loaded on demand): a GET through the
// desktop program, so the web view's cross-origin rules do not apply.
import { invoke } from "./bridge";

export async function nativeFetch(url: string, headers: Record<string, string>): Promise<{ status: number; body: string }> {
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: { method: "GET", url, headers: Object.entries(headers), data: null },
  });
  const res = await invoke<{ status: number; rid: number }>("plugin:http|fetch_send", { rid });
  const chunks: number[] = [];
  for (;;) {
    const part = await invoke<number[] | ArrayBuffer | null>("plugin:http|fetch_read_body", { rid: res.rid });
    const bytes = part == null ? [] : Array.from(part instanceof ArrayBuffer ? new Uint8Array(part) : part);
    if (bytes.length === 0) break;
    chunks.push(...bytes);
  }
  return { status: res.status, body: new TextDecoder().decode(new Uint8Array(chunks)) };
}
