// @vitest-environment jsdom
// The desktop wallet's unlock dialog: where focus is when the password is
// asked, what Enter does there and how a wrong password is told.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, settle } from "../../../shared/testing/render";
import { useModalStore } from "../../../shared/stores/modal";
import { ConnectWalletDialog } from "./ConnectWalletDialog";

/** Types `text` into a React-controlled input as a user does. */
function type(input: HTMLInputElement, text: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("the desktop wallet's unlock dialog", () => {
  const unlockCalls: unknown[] = [];
  beforeEach(() => {
    unlockCalls.length = 0;
    // A laid-out page: the dialog's focus handling skips elements without boxes, and jsdom lays out none.
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    const answers: Record<string, (a: unknown) => unknown> = {
      wallet_has_wallet: () => true,
      wallet_try_auto_unlock: () => null,
      wallet_unlock: (a) => (unlockCalls.push(a), Promise.reject("Incorrect password.")),
    };
    Object.assign(globalThis, {
      __TAURI_INTERNALS__: { invoke: async (cmd: string, a: unknown) => answers[cmd]?.(a), transformCallback: () => 1 },
    });
    useModalStore.setState({ modal: { type: "ConnectWallet", params: {} } });
  });
  afterEach(async () => {
    await cleanup();
    vi.restoreAllMocks();
    delete (globalThis as { __TAURI_INTERNALS__?: unknown }).__TAURI_INTERNALS__;
  });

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
});
