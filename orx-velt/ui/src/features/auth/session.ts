// Session life cycle: sign-in completion, session start-up and bootstrap,
// sign-out, the backend access-token source and the deep-link sign-in
// callback. A deep-link token is accepted only when it carries the state
// value of a social sign-in that this page started and has not used yet.
//
// Only a definite answer signs the user out (the backend knows no user for
// the token); an answer without a usable profile signs the user out too,
// with a note, and keeps the token. When the service cannot be reached the token is kept and the
// start-up is tried again with back-off (and at once when the service
// answers again or the user asks); a failed or refused token exchange is
// kept as the access problem that the screens show.
import { toast } from "sonner";
import { config } from "../../shared/config";
import { failureText, type BackendClient } from "../../shared/backend/client";
import { useServiceStore } from "../../shared/stores/service";
import { errorText, invoke, isDesktop, listen, openExternal } from "../../shared/native/bridge";
import { useModalStore } from "../../shared/stores/modal";
import { authFlows, authUrl, noAuthService, TOKEN_EXCHANGE_PATH } from "./api";
import { clearToken, readToken, storeToken } from "./cookie";
import { toSessionUser, useAuthStore } from "./store";

// ---- pending social sign-ins (state values this page handed out) ----
const PENDING_TTL_MS = 15 * 60 * 1000;
const pending = new Map<string, number>();

export function newSignInState(now = Date.now()): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const state = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  pending.set(state, now + PENDING_TTL_MS);
  return state;
}

/** True once for a state this page issued and that has not expired; the state is then used up. */
export function consumeSignInState(state: string | null, now = Date.now()): boolean {
  if (!state) return false;
  const exp = pending.get(state);
  pending.delete(state);
  return exp !== undefined && exp >= now;
}

/** Deep links: only "ormix://oauth-callback" with a token and a known state signs in. */
export function handleDeepLink(url: string): void {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    console.warn("[deeplink] unparseable url", url);
    return;
  }
  if (u.protocol !== "ormix:") return;
  if (u.host === "oauth-callback") {
    const sessionToken = u.searchParams.get("sessionToken");
    if (!sessionToken) return;
    if (!consumeSignInState(u.searchParams.get("state"))) {
      console.warn("[deeplink] ignored sign-in callback that this launcher did not start");
      return;
    }
    storeToken(sessionToken);
    window.dispatchEvent(new CustomEvent("ormix-social-auth", { detail: { sessionToken } }));
    return;
  }
  console.info("[deeplink] received", u.host, Object.fromEntries(u.searchParams));
}

export async function startDeepLinks(): Promise<void> {
  const dl = await import("../../shared/native/deeplink");
  const current = await dl.getCurrent(invoke).catch(() => null);
  for (const url of current ?? []) handleDeepLink(url);
  await listen<string[]>("deep-link://new-url", (e) => (e.payload ?? []).forEach(handleDeepLink));
}

// ---- session start-up ----
export const SESSION_UNUSABLE = "You are signed out: your account could not be loaded";
export const SESSION_UNUSABLE_DETAIL = "The service answered for your session without a usable profile. Sign in again to try once more.";

let backend: BackendClient | null = null;
export const setSessionBackend = (c: BackendClient) => {
  backend = c;
};

/** Back-off of the session start-up's retries: 1 s, doubling, at most 30 s. */
export const retryDelayMs = (attempt: number): number => Math.min(30_000, 1000 * 2 ** Math.min(attempt, 5));

let startUps = 0;
export async function sessionStartUp(token: string): Promise<void> {
  const run = ++startUps; // a later start-up (another sign-in) supersedes this one
  useAuthStore.getState().setLoading(true);
  for (let attempt = 0; ; attempt++) {
    let answer: unknown;
    try {
      answer = await backend!.query<unknown>("users.getSessionUser", { sessionToken: token });
    } catch (e) {
      console.error("[Auth] session init error:", e);
      if (run !== startUps) return;
      useServiceStore.getState().setSession(failureText(e, "The service cannot be reached"));
      await backend!.waitForRetry(retryDelayMs(attempt));
      if (run !== startUps || readToken() !== token) return;
      continue;
    }
    if (run !== startUps) return;
    useServiceStore.getState().setSession(null);
    if (answer === null) {
      // No user for the token.
      if (isDesktop()) clearToken();
      useAuthStore.getState().reset();
      return;
    }
    const user = toSessionUser(answer);
    if (!user) {
      // The service answered for the token without a profile the launcher
      // can use: signed out, with a note; the token is kept (a later start
      // asks again).
      console.error("[Auth] session init error:", new Error("the session's answer has no usable profile"));
      useAuthStore.getState().reset();
      toast.warning(SESSION_UNUSABLE, { id: "session-unusable", description: SESSION_UNUSABLE_DETAIL });
      return;
    }
    if (isDesktop()) storeToken(token);
    useAuthStore.getState().setUser(user, token);
    return;
  }
}

let bootstrapped = false;
export function sessionBootstrap(): void {
  if (bootstrapped) return;
  bootstrapped = true;
  const token = readToken();
  if (token) void sessionStartUp(token);
  else useAuthStore.getState().reset();
}

/** The app root's on-authenticated callback. */
export function onAuthenticated(token: string): void {
  window.dispatchEvent(new Event("ormix-auth-changed"));
  const m = useModalStore.getState();
  if (m.modal?.type === "Auth") m.close();
  void sessionStartUp(token);
}

export function completeSignIn(token: string): void {
  storeToken(token);
  onAuthenticated(token);
}

export const openSignIn = () => useModalStore.getState().open("Auth", { view: "signin" });

export async function signOut(): Promise<void> {
  await authFlows.signOut(useAuthStore.getState().sessionToken).catch(() => undefined);
  startUps++; // a start-up still waiting for the service ends
  clearToken();
  useServiceStore.getState().setSession(null);
  useServiceStore.getState().setAccess(null);
  useAuthStore.getState().reset();
}

/** Social sign-in; in desktop mode the provider's page opens through `open` (the system browser by default). */
export async function socialSignIn(provider: "google" | "apple", open: ((url: string) => void) | null = openExternal): Promise<void> {
  if (isDesktop()) {
    if (!open) throw new Error("Desktop social sign-in requires an openExternal handler");
    const state = newSignInState();
    const complete = `${config.authBase}/oauth/desktop-complete?state=${state}`;
    const r = await authFlows.socialStart(provider, complete);
    if (!r.url) throw new Error("Could not start social sign-in");
    open(r.url);
    return;
  }
  const u = new URL(location.href);
  u.searchParams.set("social", "callback");
  u.searchParams.delete("auth");
  u.searchParams.delete("next");
  const r = await authFlows.socialStart(provider, u.toString());
  if (!r.url) throw new Error("Could not start social sign-in");
  location.assign(r.url);
}

/** Browser return from a social provider: poll the auth service for the session. */
export async function browserSocialReturn(): Promise<void> {
  const u = new URL(location.href);
  if (u.searchParams.get("social") !== "callback") return;
  let token: string | null = null;
  for (let i = 0; i < 20 && !token; i++) {
    token = await authFlows.getSessionToken().catch(() => null);
    if (!token) await new Promise((r) => setTimeout(r, 150));
  }
  u.searchParams.delete("social");
  history.replaceState(history.state, "", u.toString());
  if (token) completeSignIn(token);
}

// ---- access-token source ----
/**
 * The backend access token for a session token: the token, or null when the
 * auth service answers that it gives none (401 or 403: the session is not
 * valid for the backend). Everything else fails with its text: no answer, a
 * refused request (the desktop program's HTTP scope), another status.
 */
export async function exchangeToken(sessionToken: string): Promise<string | null> {
  if (!config.authBase) throw noAuthService();
  const url = authUrl(TOKEN_EXCHANGE_PATH);
  const headers = { Authorization: `Bearer ${sessionToken}` };
  let status: number;
  let body: string;
  if (isDesktop()) {
    const { nativeFetch } = await import("../../shared/native/http");
    const r = await nativeFetch(url, headers);
    status = r.status;
    body = r.body;
  } else {
    const res = await fetch(url, { headers });
    status = res.status;
    body = await res.text();
  }
  if (status === 401 || status === 403) return null;
  if (status < 200 || status > 299) throw new Error(`The sign-in service answered ${status}`);
  try {
    return (JSON.parse(body) as { token?: string }).token ?? null;
  } catch {
    throw new Error("The sign-in service gave no token");
  }
}

export const ACCESS_PROBLEM = "Your account data cannot be loaded: ";

export function installAccessTokenSource(client: BackendClient): () => void {
  let cached: string | null = null;
  let alive = true;
  let failures = 0;
  let nextTry = 0;
  // One exchange; a failure is kept as the access problem (and the next try
  // waits with back-off) instead of passing for a signed-out user.
  const exchange = async (t: string): Promise<string | null> => {
    if (failures > 0 && Date.now() < nextTry) return null;
    try {
      const r = await exchangeToken(t);
      const recovered = failures > 0;
      failures = 0;
      if (alive) useServiceStore.getState().setAccess(null);
      if (recovered && alive) setTimeout(() => client.retry(), 0); // everything again, now with the user
      return r;
    } catch (e) {
      const text = errorText(e) || "the token exchange failed"; // the desktop program's refusal arrives as a text
      console.error("[Auth] token exchange failed:", text);
      nextTry = Date.now() + retryDelayMs(failures++);
      if (alive) useServiceStore.getState().setAccess(ACCESS_PROBLEM + text);
      return null;
    }
  };
  const refresh = async () => {
    const t = readToken();
    if (!t) {
      cached = null;
      useServiceStore.getState().setAccess(null);
      return;
    }
    failures = 0;
    const r = await exchange(t);
    if (alive) cached = r;
  };
  const onChange = () => void refresh().then(() => alive && client.setAuth(fetcher));
  const fetcher = async ({ forceRefreshToken }: { forceRefreshToken: boolean }) => {
    if (!forceRefreshToken && cached) return cached;
    const t = readToken();
    if (!t) return (cached = null);
    cached = await exchange(t);
    return cached;
  };
  // The user's retry also tries the exchange again at once.
  const onRetry = () => {
    failures = 0;
  };
  client.setAuth(fetcher);
  window.addEventListener("ormix-auth-changed", onChange);
  window.addEventListener("ormix-service-retry", onRetry);
  const offHealth = client.onHealth((h) => h.unreachableSince === null && onRetry()); // the service is back: no more waiting
  return () => {
    alive = false;
    offHealth();
    window.removeEventListener("ormix-auth-changed", onChange);
    window.removeEventListener("ormix-service-retry", onRetry);
  };
}

/** The user's "Retry": the token exchange, the session start-up and every live query, now. */
export function retryService(client: BackendClient): void {
  window.dispatchEvent(new Event("ormix-service-retry"));
  client.retry();
}
