// The signed-in user as a store, and its reading from the backend's record.
import { create } from "zustand";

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

export function toSessionUser(a: SessionUserAnswer): SessionUser {
  const p = a.profile;
  return {
    uid: a.betterAuthUserId,
    email: a.email,
    nickname: p.nickname ?? undefined,
    avatarUrl: p.avatarUrl ?? undefined,
    walletAddress: p.walletAddress ?? undefined,
    convexId: p._id,
    identifier: p.identifier,
    role: p.role,
    nicknameChangedAt: p.nicknameChangedAt ?? undefined,
  };
}
export type { SessionUserAnswer };
