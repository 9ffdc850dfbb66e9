// Stores kept in local storage in the form {"state": …, "version": 0}.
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

export const useThemeStore = create<{ theme: Theme; setTheme(t: Theme): void }>()(
  persist((set) => ({ theme: "system", setTheme: (theme) => set({ theme }) }), {
    name: "orx-theme",
    storage: safeStorage,
    partialize: (s) => ({ theme: s.theme }),
  }),
);

export const useInstallStore = create<{ defaultInstallRoot: string | null; setDefaultInstallRoot(p: string | null): void }>()(
  persist((set) => ({ defaultInstallRoot: null, setDefaultInstallRoot: (defaultInstallRoot) => set({ defaultInstallRoot }) }), {
    name: "orx-install",
    storage: safeStorage,
    partialize: (s) => ({ defaultInstallRoot: s.defaultInstallRoot }),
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
