// The one interface through which every screen reaches the hosted backend:
// live queries (subscribe), one-shot queries, mutations and actions, each by
// function name ("module.function"). `HttpBackendClient` speaks the backend's
// HTTP function API; tests substitute a loopback stand-in of that API. The
// hosted backend's realtime protocol is not spoken: a live query is re-read
// over HTTP every `pollMs` (the `backendPollMs` setting), after each mutation
// and action, and when the access token source changes.

export type Args = Record<string, unknown>;
export type TokenFetcher = (opts: { forceRefreshToken: boolean }) => Promise<string | null>;

export class BackendError extends Error {
  constructor(message: string, readonly data?: unknown) {
    super(message);
  }
}

export interface BackendClient {
  query<T>(name: string, args: Args): Promise<T>;
  subscribe<T>(name: string, args: Args, onValue: (v: T) => void): () => void;
  mutation<T>(name: string, args: Args): Promise<T>;
  action<T>(name: string, args: Args): Promise<T>;
  setAuth(fetcher: TokenFetcher | null): void;
}

/** The text a screen shows for a failed call: the application error's message, else its own fallback. */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof BackendError) {
    const d = e.data as { message?: unknown } | undefined;
    if (d && typeof d.message === "string") return d.message;
  }
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}

interface Sub {
  name: string;
  args: Args;
  key: string;
  last?: string;
  listeners: Set<(v: unknown) => void>;
}

export class HttpBackendClient implements BackendClient {
  private fetcher: TokenFetcher | null = null;
  private subs = new Map<string, Sub>();
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private base: string, private pollMs = 3000) {}

  setAuth(fetcher: TokenFetcher | null) {
    this.fetcher = fetcher;
    this.refreshAll();
  }

  private async call(kind: "query" | "mutation" | "action", name: string, args: Args, retried = false): Promise<unknown> {
    const token = this.fetcher ? await this.fetcher({ forceRefreshToken: retried }) : null;
    const res = await fetch(`${this.base}/api/${kind}`, {
      method: "POST",
      headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify({ path: name.replace(".", ":"), args, format: "json" }),
    });
    if (res.status === 401 && token && !retried) return this.call(kind, name, args, true);
    const body = (await res.json().catch(() => null)) as
      | { status: "success"; value: unknown }
      | { status: "error"; errorMessage?: string; errorData?: unknown }
      | null;
    if (!body) throw new BackendError(`Backend answered ${res.status}`);
    if (body.status === "success") return body.value;
    throw new BackendError(body.errorMessage ?? "Request failed", body.errorData);
  }

  query<T>(name: string, args: Args) {
    return this.call("query", name, args) as Promise<T>;
  }
  async mutation<T>(name: string, args: Args) {
    try {
      return (await this.call("mutation", name, args)) as T;
    } finally {
      this.refreshAll();
    }
  }
  async action<T>(name: string, args: Args) {
    try {
      return (await this.call("action", name, args)) as T;
    } finally {
      this.refreshAll();
    }
  }

  subscribe<T>(name: string, args: Args, onValue: (v: T) => void): () => void {
    const key = `${name}|${JSON.stringify(args)}`;
    let sub = this.subs.get(key);
    if (!sub) {
      sub = { name, args, key, listeners: new Set() };
      this.subs.set(key, sub);
    }
    const l = onValue as (v: unknown) => void;
    sub.listeners.add(l);
    if (sub.last !== undefined) l(JSON.parse(sub.last));
    else this.refresh(sub);
    if (!this.timer) this.timer = setInterval(() => this.refreshAll(), this.pollMs);
    return () => {
      sub!.listeners.delete(l);
      if (sub!.listeners.size === 0) this.subs.delete(key);
      if (this.subs.size === 0 && this.timer) {
        clearInterval(this.timer);
        this.timer = undefined;
      }
    };
  }

  private refreshAll() {
    for (const s of this.subs.values()) this.refresh(s);
  }
  private async refresh(sub: Sub) {
    try {
      const v = await this.call("query", sub.name, sub.args);
      const text = JSON.stringify(v ?? null);
      if (text === sub.last) return;
      sub.last = text;
      for (const l of sub.listeners) l(JSON.parse(text));
    } catch (e) {
      console.warn(`[backend] ${sub.name} failed:`, e);
    }
  }
}
