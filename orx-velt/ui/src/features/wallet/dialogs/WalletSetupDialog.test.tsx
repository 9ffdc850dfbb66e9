// @vitest-environment jsdom
// The desktop wallet's set-up: a new wallet's seed phrase is shown however
// its link to the profile goes, since it is shown nowhere else.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, settle } from "../../../shared/testing/render";
import { endWalletDialogTest } from "./walletDialogs.testing";
import { BackendError } from "../../../shared/backend/client";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useAuthStore } from "../../auth/store";
import { WalletSetupDialog } from "./WalletSetupDialog";

/** Types `text` into a React-controlled input as a user does. */
function type(input: HTMLInputElement, text: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

const ADDRESS = "0x000000000000000000000000000000000000c0De";
const PHRASE = "one two three four five six seven eight nine ten eleven twelve";

describe("the desktop wallet's set-up", () => {
  let created = 0;
  beforeEach(() => {
    created = 0;
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    const answers: Record<string, () => unknown> = {
      wallet_create: () => (created++, { address: ADDRESS, mnemonic: PHRASE }),
    };
    Object.assign(globalThis, {
      __TAURI_INTERNALS__: { invoke: async (cmd: string) => answers[cmd]?.(), transformCallback: () => 1 },
    });
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", convexId: "p1" }, "sess");
    useWalletStore.setState({ hydrated: true, walletAddress: null, walletType: null, pendingSync: undefined });
    useModalStore.setState({ modal: { type: "WalletSetup", params: {} } });
  });
  afterEach(endWalletDialogTest);

  it.each<[string, boolean]>([
    ["the profile takes its address", false],
    ["the profile refuses its address", true],
  ])("shows a new wallet's seed phrase when %s", async (_, refuse) => {
    const mutation = (name: string, args: { walletAddress?: string | null }) => {
      if (refuse) throw new BackendError("Uncaught ConvexError", { message: "This wallet is linked to another account" });
      return { success: true, name, args };
    };
    const host = await render(<WalletSetupDialog />, {}, { mutation });
    const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!;
    const [pw, pw2] = [...host.querySelectorAll<HTMLInputElement>('input[type="password"]')];
    await act(async () => (type(pw, "a-long-password"), type(pw2, "a-long-password")));
    await act(async () => button("Continue").click());
    await act(async () => button("Generate Wallet").click());
    await settle();
    expect(created).toBe(1);
    expect(host.textContent).toContain("Save Your Seed Phrase");
    const words = [...host.querySelectorAll(".seed .chip")].map((c) => c.textContent);
    expect(words).toEqual(PHRASE.split(" ").map((w, i) => `${i + 1}. ${w}`));
    expect(useWalletStore.getState().walletAddress).toBe(refuse ? null : ADDRESS);
    if (refuse) expect(host.textContent).toContain("This wallet is linked to another account");
  });
});
