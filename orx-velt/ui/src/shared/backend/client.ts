// The one interface through which every screen reaches the hosted backend:
// live queries (subscribe), one-shot queries, mutations and actions, each by
// function name ("module.function"). `HttpBackendClient` speaks the backend's
// HTTP function API; tests substitute a loopback stand-in of that API. The
// hosted backend's realtime protocol is not spoken: a live query is re-read
// over HTTP every `pollMs` (the `backendPollMs` setting), after each mutation
// and action, and when the access token source changes.
//
// The client also tells whether the service can be reached: a call that gets
// no answer (a connection failure, a time-out, a gateway error without the
// API's answer, a reply that is not the backend's JSON) marks it unreachable until a call is answered again. Live
// queries keep polling meanwhile, so screens recover by themselves; retry()
// asks again at once.

import { NO_SERVICE } from "../config";

export type Args = Record<string, unknown>;
export type TokenFetcher = (opts: { forceRefreshToken: boolean }) => Promise<string | null>;

export class BackendError extends Error {
  constructor(message: string, readonly data?: unknown) {
    super(message);
  }
}

/** The service gave no answer (the request failed, timed out or met a gateway error). */
export class ServiceUnreachable extends Error {}

export interface ServiceHealth {
  /** Since when calls get no answer (milliseconds since 1970), or null while the service answers. */
  unreachableSince: number | null;
  /** The last failure's text. */
  error: string | null;
  /** Live queries that have never had a value because their calls got no answer. */
  waiting: number;
}

export interface BackendClient {
  query<T>(name: string, args: Args): Promise<T>;
  subscribe<T>(name: string, args: Args, onValue: (v: T) => void): () => void;
  mutation<T>(name: string, args: Args): Promise<T>;
  action<T>(name: string, args: Args): Promise<T>;
  setAuth(fetcher: TokenFetcher | null): void;
  health(): ServiceHealth;
  /** Calls `l` whenever the health changes; returns the unsubscribe function. */
  onHealth(l: (h: ServiceHealth) => void): () => void;
  /** Asks every live query again now (and wakes waitForRetry). */
  retry(): void;
  /** Resolves after `ms`, or earlier on retry() or when the service answers again after failing. */
  waitForRetry(ms: number): Promise<void>;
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

type Answer = { status: "success"; value: unknown } | { status: "error"; errorMessage?: string; errorData?: unknown };

/**
 * The backend's answer in a reply: a JSON object (content type
 * application/json) whose status is "success" or "error"; null for anything
 * else (HTML, another content type, a body that does not parse).
 */
export async function backendAnswer(res: Response): Promise<Answer | null> {
  const type = (res.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") return null;
  const body = (await res.json().catch(() => null)) as { status?: unknown; errorMessage?: unknown } | null;
  if (!body || typeof body !== "object" || Array.isArray(body)) return null;
  if (body.status === "success" && "value" in body) return body as Answer;
  if (body.status === "error" && (body.errorMessage === undefined || typeof body.errorMessage === "string")) return body as Answer;
  return null;
}

interface Sub {
  name: string;
  args: Args;
  key: string;
  last?: string;
  unanswered?: boolean;
  lastFailure?: string;
  listeners: Set<(v: unknown) => void>;
}

export class HttpBackendClient implements BackendClient {
  private fetcher: TokenFetcher | null = null;
  private subs = new Map<string, Sub>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private down: { since: number; error: string } | null = null;
  private healthListeners = new Set<(h: ServiceHealth) => void>();
  private wakers = new Set<() => void>();

  constructor(private base: string, private pollMs = 3000, private timeoutMs = 15000) {}

  setAuth(fetcher: TokenFetcher | null) {
    this.fetcher = fetcher;
    this.refreshAll();
  }

  health(): ServiceHealth {
    let waiting = 0;
    for (const s of this.subs.values()) if (s.last === undefined && s.unanswered) waiting++;
    return { unreachableSince: this.down?.since ?? null, error: this.down?.error ?? null, waiting };
  }
  onHealth(l: (h: ServiceHealth) => void) {
    this.healthListeners.add(l);
    return () => void this.healthListeners.delete(l);
  }
  retry() {
    this.wake();
    this.refreshAll();
  }
  waitForRetry(ms: number) {
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(t);
        this.wakers.delete(done);
        resolve();
      };
      const t = setTimeout(done, ms);
      this.wakers.add(done);
    });
  }
  private wake() {
    for (const w of [...this.wakers]) w();
  }
  private notify() {
    const h = this.health();
    for (const l of this.healthListeners) l(h);
  }
  private answered() {
    if (!this.down) return;
    this.down = null;
    this.notify();
    this.wake();
  }
  private unanswered(e: ServiceUnreachable) {
    if (this.down?.error === e.message) return;
    this.down = { since: this.down?.since ?? Date.now(), error: e.message };
    this.notify();
  }

  private async call(kind: "query" | "mutation" | "action", name: string, args: Args, retried = false): Promise<unknown> {
    if (!this.base) {
      const err = new ServiceUnreachable(NO_SERVICE);
      this.unanswered(err);
      throw err;
    }
    const token = this.fetcher ? await this.fetcher({ forceRefreshToken: retried }) : null;
    let res: Response;
    const abort = new AbortController();
    const t = setTimeout(() => abort.abort(), this.timeoutMs);
    try {
      res = await fetch(`${this.base}/api/${kind}`, {
        method: "POST",
        headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify({ path: name.replace(".", ":"), args, format: "json" }),
        signal: abort.signal,
      });
    } catch (e) {
      const err = new ServiceUnreachable(abort.signal.aborted ? `The service did not answer within ${this.timeoutMs / 1000} s` : failureText(e, "The service cannot be reached"));
      this.unanswered(err);
      throw err;
    } finally {
      clearTimeout(t);
    }
    if (res.status === 401 && token && !retried) return this.call(kind, name, args, true);
    const body = await backendAnswer(res);
    if (!body) {
      // Not the backend's answer (a page, another server, a gateway error):
      // the service was not reached.
      const type = res.headers.get("content-type") ?? "no content type";
      const err = new ServiceUnreachable(
        res.status >= 500 ? `The service answered ${res.status}` : `${this.base} did not answer as the backend (status ${res.status}, ${type})`,
      );
      this.unanswered(err);
      throw err;
    }
    this.answered();
    if (body.status === "success") return body.value;
    throw new BackendError(body.errorMessage ?? `Request failed (status ${res.status})`, body.errorData);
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
      if (sub!.listeners.size === 0 && this.subs.delete(key) && sub!.unanswered && sub!.last === undefined) this.notify();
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
      this.markAnswered(sub, true);
      sub.lastFailure = undefined;
      if (text === sub.last) return;
      sub.last = text;
      for (const l of sub.listeners) l(JSON.parse(text));
    } catch (e) {
      // An application error is the service's answer: the query no longer
      // waits for the service. A failure before the request went out (the
      // access token) tells nothing about the service.
      if (e instanceof ServiceUnreachable) this.markAnswered(sub, false);
      else if (e instanceof BackendError) this.markAnswered(sub, true);
      // Each failure is told once until the query is answered again.
      const text = e instanceof Error ? e.message : String(e);
      if (text !== sub.lastFailure) console.warn(`[backend] ${sub.name} failed:`, e);
      sub.lastFailure = text;
      return;
    }
  }
  /** Notes whether the service answered the query's last call; the health changes when a query without a value starts or stops waiting. */
  private markAnswered(sub: Sub, answered: boolean) {
    if (!sub.unanswered === answered) return;
    sub.unanswered = !answered;
    if (sub.last === undefined && this.subs.get(sub.key) === sub) this.notify();
  }
}

