// Client of the auth service under `${authBase}/api/auth/`. The session token
// is sent as a bearer credential, so no browser cookie of the auth host is
// needed.
import { config, NO_SERVICE, serviceSettingsHint } from "../../shared/config";

export class AuthError extends Error {
  constructor(message: string, readonly code?: string) {
    super(message);
  }
}

/** The text of a sign-in form whose request got no answer. */
export const AUTH_UNREACHABLE = "The sign-in service cannot be reached. Check your connection and try again.";

/** The error of a sign-in step in a deployment without the auth service's address. */
export const noAuthService = () => new AuthError(`${NO_SERVICE}. ${serviceSettingsHint()}`, "NO_SERVICE");

/** The address of a path of the auth service ("/sign-out" and the like). */
export const authUrl = (path: string) => `${config.authBase}/api/auth${path}`;

/** The path that trades a session token for the backend's access token. */
export const TOKEN_EXCHANGE_PATH = "/convex/token";

async function post<T>(path: string, body: unknown, token?: string | null): Promise<T> {
  if (!config.authBase) throw noAuthService();
  let res: Response;
  try {
    res = await fetch(authUrl(path), {
      method: "POST",
      headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body ?? {}),
    });
  } catch {
    throw new AuthError(AUTH_UNREACHABLE, "UNREACHABLE");
  }
  // Only a JSON object is the auth service's answer; a page or another
  // server's reply means the service was not reached.
  // (An empty success is an answer too.)
  const text = await res.text().catch(() => "");
  if (res.ok && text === "") return {} as T;
  const json = (res.headers.get("content-type") ?? "").toLowerCase().startsWith("application/json");
  let data: ({ code?: string; message?: string } & T) | null = null;
  try {
    data = json ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!data || typeof data !== "object") throw new AuthError(AUTH_UNREACHABLE, "UNREACHABLE");
  if (!res.ok) throw new AuthError(data?.message ?? "", data?.code);
  return (data ?? {}) as T;
}

interface TokenAnswer {
  token?: string | null;
  user?: { id: string; email: string } | null;
}

const fail = (e: unknown, fallback: string): never => {
  const err = e as AuthError;
  throw new AuthError(err?.message || fallback, err?.code);
};

export const authFlows = {
  async signIn(email: string, password: string) {
    try {
      const r = await post<TokenAnswer>("/sign-in/email", { email, password });
      if (!r.user) throw new AuthError("Sign-in failed");
      return r;
    } catch (e) {
      if ((e as AuthError).code === "EMAIL_NOT_VERIFIED")
        throw new AuthError("Please verify your email before signing in", "EMAIL_NOT_VERIFIED");
      return fail(e, "Sign-in failed");
    }
  },
  signUp: (email: string, password: string, name: string) =>
    post<TokenAnswer>("/sign-up/email", { email, password, name }).catch((e) => fail(e, "Sign-up failed")),
  requestEmailVerification: (email: string) =>
    post("/email-otp/send-verification-otp", { email, type: "email-verification" }).catch((e) =>
      fail(e, "Failed to send verification code"),
    ),
  verifyEmail: (email: string, otp: string) =>
    post<TokenAnswer>("/email-otp/verify-email", { email, otp }).catch((e) => fail(e, "Verification failed")),
  requestPasswordReset: (email: string) =>
    post("/email-otp/send-verification-otp", { email, type: "forget-password" }).catch((e) =>
      fail(e, "Failed to send reset code"),
    ),
  resetPassword: (token: string, newPassword: string) =>
    post("/reset-password", { token, newPassword }).catch((e) => fail(e, "Password reset failed")),
  changePassword: (currentPassword: string, newPassword: string, sessionToken: string | null) =>
    post("/change-password", { currentPassword, newPassword, revokeOtherSessions: true }, sessionToken).catch((e) =>
      fail(e, "Password change failed"),
    ),
  signOut: (sessionToken: string | null) => post("/sign-out", {}, sessionToken).catch(() => undefined),
  socialStart: (provider: string, callbackURL: string) =>
    post<{ url?: string }>("/sign-in/social", {
      provider,
      callbackURL,
      newUserCallbackURL: callbackURL,
      errorCallbackURL: callbackURL,
      disableRedirect: true,
    }),
  getSessionToken: async (): Promise<string | null> => {
    if (!config.authBase) return null;
    const res = await fetch(authUrl("/get-session"), { credentials: "include" });
    if (!res.ok) return null;
    const d = (await res.json().catch(() => null)) as { session?: { token?: string } } | null;
    return d?.session?.token ?? null;
  },
};
