// @vitest-environment jsdom
// The desktop wallet's unlock dialog: where focus is when the password is
// asked, what Enter does there, how a wrong password is told, and a link the
// profile refuses.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, settle } from "../../../shared/testing/render";
import { endWalletDialogTest } from "./walletDialogs.testing";
import { BackendError } from "../../../shared/backend/client";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useAuthStore } from "../../auth/store";
import { WalletProfileSync } from "../wallet";
import { ConnectWalletDialog } from "./ConnectWalletDialog";

/** Types `text` into a React-controlled input as a user does. */
function type(input: HTMLInputElement, text: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Presses `key` on the focused element, as the keyboard does (printable keys type into a field). */
async function press(key: string) {
  const at = document.activeElement as HTMLElement;
  await act(async () => {
    at.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
    if (key.length === 1 && at instanceof HTMLInputElement) type(at, at.value + key);
  });
}

const later = <T,>(ms: number, v: T) => new Promise<T>((r) => setTimeout(() => r(v), ms));
const ADDRESS = "0x000000000000000000000000000000000000c0De";

describe("the desktop wallet's unlock dialog", () => {
  const unlockCalls: unknown[] = [];
  /** How long the wallet's check (has a wallet, automatic unlock) takes, and what the automatic unlock gives. */
  let checkMs = 0;
  let autoUnlock: string | null = null;
  let hasWallet = true;
  /** The address the password unlocks, else "Incorrect password.". */
  let unlocks: string | null = null;
  beforeEach(() => {
    unlockCalls.length = 0;
    checkMs = 0;
    autoUnlock = null;
    hasWallet = true;
    unlocks = null;
    // A laid-out page: the dialog's focus handling skips elements without boxes, and jsdom lays out none.
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    const answers: Record<string, (a: unknown) => unknown> = {
      wallet_has_wallet: () => later(checkMs, hasWallet),
      wallet_try_auto_unlock: () => autoUnlock,
      wallet_unlock: (a) => (unlockCalls.push(a), unlocks ? Promise.resolve(unlocks) : Promise.reject("Incorrect password.")),
    };
    Object.assign(globalThis, {
      __TAURI_INTERNALS__: { invoke: async (cmd: string, a: unknown) => answers[cmd]?.(a), transformCallback: () => 1 },
    });
    useModalStore.setState({ modal: { type: "ConnectWallet", params: {} } });
  });
  afterEach(endWalletDialogTest);

  it("puts focus on the password field; Enter there unlocks and keeps the dialog; a wrong password is an alert", async () => {
    const host = await render(<ConnectWalletDialog />);
    await settle();
    const field = host.querySelector<HTMLInputElement>('input[aria-label="Wallet password…"]');
    expect(field).not.toBeNull();
    expect(document.activeElement).toBe(field);
    await act(async () => type(field!, "not-it"));
    await act(async () => void field!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(unlockCalls).toEqual([{ password: "not-it" }]);
    expect(useModalStore.getState().modal?.type).toBe("ConnectWallet");
    const error = host.querySelector('[data-testid="unlock-error"]');
    expect(error?.textContent).toBe("Incorrect password.");
    expect(error?.getAttribute("role")).toBe("alert");
  });

  it.each([0, 300, 1500])("keeps what is typed while the wallet is checked (%i ms), and Enter then unlocks", async (ms) => {
    checkMs = ms;
    const host = await render(<ConnectWalletDialog />);
    const field = host.querySelector<HTMLInputElement>('input[aria-label="Wallet password…"]');
    expect(document.activeElement).toBe(field);
    if (ms > 0) expect(host.querySelector('[data-testid="wallet-checking"]')?.textContent).toBe("Checking wallet…");
    for (const key of ["a", "b", "c", "Enter"]) await press(key);
    expect(field?.value).toBe("abc");
    expect(useModalStore.getState().modal?.type).toBe("ConnectWallet");
    await act(() => later(ms + 50, null));
    await settle();
    expect(host.querySelector('[data-testid="wallet-checking"]')).toBeNull();
    expect(field?.isConnected && field.value).toBe("abc");
    expect(unlockCalls).toEqual([{ password: "abc" }]);
    expect(useModalStore.getState().modal?.type).toBe("ConnectWallet");
    expect(host.querySelector('[data-testid="unlock-error"]')?.textContent).toBe("Incorrect password.");
  });

  it("closes after an automatic unlock that comes while a password is typed", async () => {
    checkMs = 100;
    autoUnlock = ADDRESS;
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", convexId: "p1" }, "sess");
    await render(<ConnectWalletDialog />);
    for (const key of ["a", "Enter"]) await press(key);
    await act(() => later(150, null));
    await settle();
    expect(useModalStore.getState().modal).toBeNull();
    expect(useWalletStore.getState().walletAddress).toBe(ADDRESS);
    expect(unlockCalls).toEqual([]);
  });

  it.each<[string, "auto" | "password"]>([
    ["an automatic unlock", "auto"],
    ["the password", "password"],
  ])("keeps the dialog with the backend's refusal when the profile refuses the address of %s, and links it on the next try", async (_, how) => {
    if (how === "auto") autoUnlock = ADDRESS;
    unlocks = ADDRESS;
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", convexId: "p1" }, "sess");
    useWalletStore.setState({ hydrated: true, walletAddress: null, walletType: null, pendingSync: undefined });
    // The profile, as the backend holds it; its write refuses until `refuse` is cleared.
    const profile = { walletAddress: null as string | null };
    let refuse = true;
    const writes: unknown[] = [];
    const mutation = (name: string, args: { walletAddress?: string | null }) => {
      writes.push([name, args]);
      if (refuse) throw new BackendError("Uncaught ConvexError", { message: "This wallet is linked to another account" });
      profile.walletAddress = args.walletAddress ?? null;
      return { success: true };
    };
    const host = await render(<><WalletProfileSync /><ConnectWalletDialog /></>, { "users.getMe": () => ({ ...profile }) }, { mutation });
    await settle();
    const field = host.querySelector<HTMLInputElement>('input[aria-label="Wallet password…"]')!;
    const connect = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "Connect Wallet")!;
    if (how === "password") {
      await act(async () => type(field, "pass-1"));
      await act(async () => connect().click());
      await settle();
    }
    expect(writes).toEqual([["users.updateProfile", { walletAddress: ADDRESS }]]);
    expect(useModalStore.getState().modal?.type).toBe("ConnectWallet");
    const error = host.querySelector('[data-testid="unlock-error"]');
    expect(error?.textContent).toBe("This wallet is linked to another account");
    expect(error?.previousElementSibling).toBe(connect());
    expect(useWalletStore.getState()).toMatchObject({ walletAddress: null, pendingSync: undefined });
    // The password links it once the backend takes the address.
    refuse = false;
    await act(async () => type(field, "pass-2"));
    await act(async () => connect().click());
    await settle();
    expect(useModalStore.getState().modal).toBeNull();
    expect(profile.walletAddress).toBe(ADDRESS);
    expect(useWalletStore.getState()).toMatchObject({ walletAddress: ADDRESS, walletType: "embedded", pendingSync: undefined });
  });

  it("without a wallet drops the field and what was typed, and focuses the set-up", async () => {
    checkMs = 100;
    hasWallet = false;
    const host = await render(<ConnectWalletDialog />);
    for (const key of ["a", "Enter"]) await press(key);
    await act(() => later(150, null));
    await settle();
    expect(host.querySelector("input")).toBeNull();
    expect((document.activeElement as HTMLElement).textContent).toMatch(/^Set Up Wallet/);
    expect(unlockCalls).toEqual([]);
    expect(useModalStore.getState().modal?.type).toBe("ConnectWallet");
  });
});

describe("the browser's wallet connection", () => {
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    vi.unstubAllGlobals();
  });

  it.each<[string, boolean, string]>([
    ["signed out", false, "Sign in before connecting a wallet"],
    ["refused by the extension", true, "User rejected the connection"],
  ])("tells its error as an alert (%s)", async (_, signedIn, text) => {
    // The Ormix Wallet extension: it answers the ping and refuses the connection.
    const sendMessage = (_id: string, m: { type: string }, reply: (r: unknown) => void) =>
      reply(m.type === "PING" ? {} : { success: false, error: "User rejected the connection" });
    vi.stubGlobal("chrome", { runtime: { sendMessage } });
    if (signedIn) useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", convexId: "p1" }, "sess");
    const host = await render(<ConnectWalletDialog />);
    await settle();
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Ormix Wallet"));
    expect(button?.disabled).toBe(false);
    await act(async () => button!.click());
    await settle();
    const alert = host.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe(text);
  });
});
