// @vitest-environment jsdom
// What the stores take back from local storage: each stored field only when
// it is of its type; another value is dropped with a warning and the
// default used, and a wallet address that is no text leaves the wallet card
// asking for a wallet instead of failing to render.
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WalletCard } from "../../features/account/components/WalletCard";
import { useAuthStore } from "../../features/auth/store";
import { cleanup, render } from "../testing/render";
import { useInstallStore, useThemeStore, useWalletStore } from "./persisted";

const STORES = {
  "orx-theme": { store: useThemeStore, defaults: { theme: "system" } },
  "orx-install": { store: useInstallStore, defaults: { defaultInstallRoot: null } },
  "vex-web-wallet": { store: useWalletStore, defaults: { walletAddress: null, walletType: null } },
} as const;
type Name = keyof typeof STORES;

const ADDRESS = "0x000000000000000000000000000000000000c0De";

/** Rehydrates the store NAME from local storage holding {"state": stored, "version": 0}. */
async function reload(name: Name, stored: unknown) {
  const { store, defaults } = STORES[name];
  store.setState(defaults);
  localStorage.setItem(name, JSON.stringify({ state: stored, version: 0 }));
  await store.persist.rehydrate();
  return store.getState() as unknown as Record<string, unknown>;
}

// [store, the stored state, the fields taken, a warning expected]
const CASES: [Name, unknown, Record<string, unknown>, boolean][] = [
  ["orx-theme", { theme: "dark" }, { theme: "dark" }, false],
  ["orx-theme", { theme: "purple" }, { theme: "system" }, true],
  ["orx-theme", { theme: 2 }, { theme: "system" }, true],
  ["orx-theme", { theme: { dark: true } }, { theme: "system" }, true],
  ["orx-theme", "dark", { theme: "system" }, true],
  ["orx-theme", null, { theme: "system" }, true],
  ["orx-install", { defaultInstallRoot: "/home/player/Games" }, { defaultInstallRoot: "/home/player/Games" }, false],
  ["orx-install", { defaultInstallRoot: null }, { defaultInstallRoot: null }, false],
  ["orx-install", { defaultInstallRoot: 7 }, { defaultInstallRoot: null }, true],
  ["orx-install", { defaultInstallRoot: ["/games"] }, { defaultInstallRoot: null }, true],
  ["orx-install", ["/games"], { defaultInstallRoot: null }, true],
  ["vex-web-wallet", { walletAddress: ADDRESS, walletType: "embedded" }, { walletAddress: ADDRESS, walletType: "embedded" }, false],
  ["vex-web-wallet", { walletAddress: { address: ADDRESS }, walletType: "embedded" }, { walletAddress: null, walletType: "embedded" }, true],
  ["vex-web-wallet", { walletAddress: 12, walletType: null }, { walletAddress: null, walletType: null }, true],
  ["vex-web-wallet", { walletAddress: ADDRESS, walletType: "metamask" }, { walletAddress: ADDRESS, walletType: null }, true],
  ["vex-web-wallet", { walletAddress: ADDRESS, walletType: "embedded", pendingSync: ADDRESS, hydrated: 1 }, { walletAddress: ADDRESS, walletType: "embedded", pendingSync: undefined }, false],
  ["vex-web-wallet", ADDRESS, { walletAddress: null, walletType: null }, true],
];

describe("the stores kept in local storage", () => {
  let warnings: string[] = [];
  beforeEach(() => {
    warnings = [];
    vi.spyOn(console, "warn").mockImplementation((...a: unknown[]) => void warnings.push(a.join(" ")));
  });
  afterEach(async () => {
    await cleanup();
    localStorage.clear();
    for (const { store, defaults } of Object.values(STORES)) store.setState(defaults);
    useAuthStore.getState().reset();
    vi.restoreAllMocks();
  });

  it.each(CASES)("%s holding %j takes %j", async (name, stored, taken, warned) => {
    expect(await reload(name, stored)).toMatchObject(taken);
    expect(warnings.length > 0 && warnings.every((w) => w.startsWith(`[storage] "${name}"`))).toBe(warned);
  });

  it("a wallet address that is an object leaves the wallet card asking to connect a wallet", async () => {
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", convexId: "p1" }, "sess");
    await reload("vex-web-wallet", { walletAddress: { address: ADDRESS }, walletType: "embedded" });
    const host = await render(
      <MemoryRouter>
        <WalletCard />
      </MemoryRouter>,
    );
    expect(host.querySelector("h2")?.textContent).toBe("Connect Your Wallet");
  });
});
