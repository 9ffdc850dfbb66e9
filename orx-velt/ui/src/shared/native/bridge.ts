// Calls into the desktop program through the shell's bridge object, which the
// desktop shell injects into its web view. Desktop mode is exactly the
// presence of that object; it is tested at each use.

import type { CommandName, PluginCommand } from "./commands";

interface BridgeObject {
  invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>;
  transformCallback(cb: (payload: unknown) => void, once?: boolean): number;
}

const bridge = (): BridgeObject | undefined =>
  (globalThis as { __TAURI_INTERNALS__?: BridgeObject }).__TAURI_INTERNALS__;

export const isDesktop = (): boolean => typeof window !== "undefined" && bridge() !== undefined;

export const errorText = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === "string" ? e : String(e);

export async function invoke<T>(cmd: CommandName | PluginCommand, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error("Desktop bridge not available");
  return (await b.invoke(cmd, args)) as T;
}

/** A progress channel: messages are handed to onmessage in the sender's order. */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private pending = new Map<number, { end: boolean; message?: T }>();
  private ended = false;

  constructor() {
    const b = bridge();
    if (!b) throw new Error("Desktop bridge not available");
    this.id = b.transformCallback((raw) => this.receive(raw as { index: number; message?: T; end?: boolean }));
  }

  private receive(raw: { index: number; message?: T; end?: boolean }) {
    if (this.ended) return;
    this.pending.set(raw.index, { end: !!raw.end, message: raw.message });
    for (let item = this.pending.get(this.next); item; item = this.pending.get(this.next)) {
      this.pending.delete(this.next++);
      if (item.end) {
        this.ended = true;
        delete (window as unknown as Record<string, unknown>)[`_${this.id}`];
        return;
      }
      this.onmessage(item.message as T);
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export async function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  const cb = b.transformCallback((e) => handler(e as BridgeEvent<T>));
  const eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: cb });
  return () => {
    delete (window as unknown as Record<string, unknown>)[`_${cb}`];
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Opens an address outside the UI: the system handler in desktop mode, a new browsing context otherwise. */
export function openExternal(url: string): void {
  if (isDesktop()) {
    invoke("plugin:opener|open_url", { url }).catch((e) => console.error("Failed to open external url:", e));
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

export const pickDirectory = (defaultPath?: string | null) =>
  invoke<string | null>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title: "Choose install location", ...(defaultPath ? { defaultPath } : {}) },
  });

export const appDataDir = () => invoke<string>("plugin:path|resolve_directory", { directory: 14 });

// ---- records that cross from the desktop program ----
export interface DownloadProgress {
  gameId: string;
  status: "downloading" | "paused" | "cancelled" | "verifying" | "extracting" | "done" | "error";
  downloaded?: number;
  total?: number;
  installPath?: string | null;
  launchPath?: string | null;
  message?: string | null;
}
export interface QuarnNodeStatus {
  supported: boolean;
  loaded: boolean;
  started: boolean;
  rpcPort: number;
  lastError: string | null;
  /** The node's state number (see nodeStateName). */
  state?: number;
  status?: "INSYNC" | "STABLE" | "NOT READY" | string;
  nodeId?: string | null;
  hostId?: string | null;
  hostIdActive?: boolean;
  /** When the status thread last asked the node (milliseconds since 1970); null before the first poll. */
  polledAt?: number | null;
  /** When the node's RPC last answered; null when it never did. */
  rpcAnsweredAt?: number | null;
  /** What a node that syncs without a peer waits for (peers, how long, what it runs with); null otherwise. */
  waitingFor?: string | null;
}
export interface MediaServerStatus {
  started: boolean;
  /** False when the media-server library is not installed with the program. */
  installed?: boolean;
  lastError?: string | null;
  bootAddr?: string | null;
  rpcPort?: number | null;
  rootDir?: string | null;
  /** What a server that is installed but not started waits for (the node, a setting); null otherwise. */
  waitingFor?: string | null;
}
export interface GameSessionEnded {
  gameId: string;
  startedAt: number;
  seconds: number;
  unlockedAchievementKeys: string[];
}
