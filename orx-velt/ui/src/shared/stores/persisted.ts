// Stores kept in local storage in the form {"state": …, "version": 0}; each
// stored field is taken back only when it is of its type.
import { z } from "zod";
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export type Theme = "light" | "system" | "dark";

const safeStorage = createJSONStorage(() => ({
  getItem: (k: string) => {
    try {
      const raw = localStorage.getItem(k);
      if (raw != null) JSON.parse(raw);
      return raw;
    } catch {
      return null;
    }
  },
  setItem: (k: string, v: string) => {
    try {
      localStorage.setItem(k, v);
    } catch {
      /* ignored */
    }
  },
  removeItem: (k: string) => {
    try {
      localStorage.removeItem(k);
    } catch {
      /* ignored */
    }
  },
}));

/**
 * How a store takes back what local storage holds for it: each field of
 * `fields` only when its schema accepts the stored value; a value of
 * another type, like a stored state that is no record, is dropped with a
 * console warning and the default kept. Other stored fields are left out.
 */
function checkedMerge<T extends object>(name: string, fields: { [K in keyof T]?: z.ZodType<T[K]> }) {
  return (stored: unknown, current: T): T => {
    if (stored === undefined) return current;
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) {
      console.warn(`[storage] "${name}" holds no record of fields (${stored === null ? "null" : Array.isArray(stored) ? "a list" : typeof stored}); its defaults are used`);
      return current;
    }
    const next = { ...current };
    for (const key of Object.keys(fields) as (keyof T & string)[]) {
      if (!(key in stored)) continue;
      const got = fields[key]!.safeParse((stored as Record<string, unknown>)[key]);
      if (got.success) next[key] = got.data;
      else console.warn(`[storage] "${name}": the stored ${key} is dropped (${got.error.issues[0]?.message}); its default is used`);
    }
    return next;
  };
}

interface ThemeStore {
  theme: Theme;
  setTheme(t: Theme): void;
}
export const useThemeStore = create<ThemeStore>()(
  persist((set) => ({ theme: "system", setTheme: (theme) => set({ theme }) }), {
    name: "orx-theme",
    storage: safeStorage,
    partialize: (s) => ({ theme: s.theme }),
    merge: checkedMerge<ThemeStore>("orx-theme", { theme: z.enum(["light", "system", "dark"]) }),
  }),
);

interface InstallStore {
  defaultInstallRoot: string | null;
  setDefaultInstallRoot(p: string | null): void;
}
export const useInstallStore = create<InstallStore>()(
  persist((set) => ({ defaultInstallRoot: null, setDefaultInstallRoot: (defaultInstallRoot) => set({ defaultInstallRoot }) }), {
    name: "orx-install",
    storage: safeStorage,
    partialize: (s) => ({ defaultInstallRoot: s.defaultInstallRoot }),
    merge: checkedMerge<InstallStore>("orx-install", { defaultInstallRoot: z.string().nullable() }),
  }),
);

export type WalletType = "embedded" | "ormix" | null;
interface WalletStore {
  walletAddress: string | null;
  walletType: WalletType;
  pendingSync: string | null | undefined;
  hydrated: boolean;
  set(address: string | null, type: WalletType): void;
  setPendingSync(v: string | null | undefined): void;
}
export const useWalletStore = create<WalletStore>()(
  persist(
    (set) => ({
      walletAddress: null,
      walletType: null,
      pendingSync: undefined,
      hydrated: false,
      set: (walletAddress, walletType) => set({ walletAddress, walletType }),
      setPendingSync: (pendingSync) => set({ pendingSync }),
    }),
    {
      name: "vex-web-wallet",
      storage: safeStorage,
      partialize: (s) => ({ walletAddress: s.walletAddress, walletType: s.walletType }),
      merge: checkedMerge<WalletStore>("vex-web-wallet", {
        walletAddress: z.string().nullable(),
        walletType: z.enum(["embedded", "ormix"]).nullable(),
      }),
      onRehydrateStorage: () => () => queueMicrotask(() => useWalletStore.setState({ hydrated: true })),
    },
  ),
);

/** Running phases of launched games, shared by every screen. */
export const useRunningStore = create<{
  phases: Record<string, "launching" | "running">;
  setPhase(gameId: string, p: "launching" | "running" | null): void;
}>((set) => ({
  phases: {},
  setPhase: (gameId, p) =>
    set((s) => {
      const phases = { ...s.phases };
      if (p) phases[gameId] = p;
      else delete phases[gameId];
      return { phases };
    }),
}));
