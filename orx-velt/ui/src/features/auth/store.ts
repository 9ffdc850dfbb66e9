// The signed-in user as a store, and its reading from the backend's record.
import { create } from "zustand";
import { textOf } from "../../shared/backend/answers";

export interface SessionUser {
  uid: string;
  email: string;
  nickname?: string;
  avatarUrl?: string;
  walletAddress?: string;
  convexId: string;
  identifier?: string;
  role?: string;
  nicknameChangedAt?: number;
}

interface AuthState {
  user: SessionUser | null;
  sessionToken: string | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  isInitialized: boolean;
  setUser(user: SessionUser, token: string): void;
  setLoading(flag: boolean): void;
  setInitialized(): void;
  reset(): void;
  updateWalletAddress(address: string | null): void;
  updateProfile(fields: Partial<SessionUser>): void;
}

export const useAuthStore = create<AuthState>((set) => ({
  user: null,
  sessionToken: null,
  isAuthenticated: false,
  isLoading: false,
  isInitialized: false,
  setUser: (user, sessionToken) => set({ user, sessionToken, isAuthenticated: true, isInitialized: true, isLoading: false }),
  setLoading: (isLoading) => set({ isLoading }),
  setInitialized: () => set({ isInitialized: true, isLoading: false }),
  reset: () => set({ user: null, sessionToken: null, isAuthenticated: false, isInitialized: true, isLoading: false }),
  updateWalletAddress: (address) =>
    set((s) => (s.user ? { user: { ...s.user, walletAddress: address ?? undefined } } : {})),
  updateProfile: (fields) => set((s) => (s.user ? { user: { ...s.user, ...fields } } : {})),
}));

interface SessionUserAnswer {
  betterAuthUserId: string;
  email: string;
  profile: {
    _id: string;
    nickname?: string | null;
    avatarUrl?: string | null;
    walletAddress?: string | null;
    identifier?: string;
    role?: string;
    nicknameChangedAt?: number | null;
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * The session user of the backend's record, or null where it has no usable
 * profile: the record or its profile is no record (null, a list, a number, a
 * text), or the profile has no id (every call about the user names it). Its
 * other fields are texts or absent: a field of another kind (a number, an
 * object) is taken as absent, so that no view meets a nickname it cannot show.
 */
export function toSessionUser(a: unknown): SessionUser | null {
  if (!isRecord(a) || !isRecord(a.profile)) return null;
  const p = a.profile;
  const id = textOf(p._id);
  if (!id) return null;
  return {
    uid: textOf(a.betterAuthUserId) ?? "",
    email: textOf(a.email) ?? "",
    nickname: textOf(p.nickname),
    avatarUrl: textOf(p.avatarUrl),
    walletAddress: textOf(p.walletAddress),
    convexId: id,
    identifier: textOf(p.identifier),
    role: textOf(p.role),
    nicknameChangedAt: typeof p.nicknameChangedAt === "number" ? p.nicknameChangedAt : undefined,
  };
}

/** The name a view shows for the user: the nickname when it is a text that is not empty, else the e-mail address. */
export const shownName = (u: Pick<SessionUser, "nickname" | "email">): string =>
  (typeof u.nickname === "string" && u.nickname) || (typeof u.email === "string" ? u.email : "");
export type { SessionUserAnswer };
