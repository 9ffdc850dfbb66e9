// @vitest-environment jsdom
// The NFT dialogs' error as a user of a screen reader meets it: an alert.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, settle } from "../../../shared/testing/render";
import { NFTSaleCancelDialog, NFTWithdrawBidDialog } from "./nft";

const nft = { auctionIdx: 7, nft: { name: "Land 7", image: "" }, collection: { name: "Lands" } };
const DIALOGS: [string, typeof NFTSaleCancelDialog, string][] = [
  ["cancelling an auction", NFTSaleCancelDialog, "Confirm Cancellation"],
  ["withdrawing a bid", NFTWithdrawBidDialog, "Confirm Withdrawal"],
];

describe("the NFT dialogs", () => {
  beforeEach(() => {
    // The desktop wallet, locked and without automatic unlock; the chain's RPC does not answer.
    const answers: Record<string, () => unknown> = { wallet_is_unlocked: () => false, wallet_try_auto_unlock: () => null };
    Object.assign(globalThis, { __TAURI_INTERNALS__: { invoke: async (cmd: string) => answers[cmd]?.(), transformCallback: () => 1 } });
    vi.stubGlobal("fetch", () => Promise.reject(new Error("no RPC here")));
  });
  afterEach(async () => {
    await cleanup();
    vi.unstubAllGlobals();
    delete (globalThis as { __TAURI_INTERNALS__?: unknown }).__TAURI_INTERNALS__;
  });

  it.each(DIALOGS)("%s tells its error as an alert", async (_, Dialog, confirm) => {
    const host = await render(<Dialog params={{ nft, userWallet: "0x000000000000000000000000000000000000c0De" }} />);
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent === confirm);
    expect(button).toBeDefined();
    await act(async () => button!.click());
    await settle();
    const error = host.querySelector('[data-testid="nft-error"]');
    expect(error?.textContent).toBe("Your wallet is locked. Unlock it to approve this transaction.");
    expect(error?.getAttribute("role")).toBe("alert");
  });
});
