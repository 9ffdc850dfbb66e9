// What the wallet dialogs' tests share (test code only).
import { vi } from "vitest";
import { cleanup } from "../../../shared/testing/render";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useAuthStore } from "../../auth/store";

/** Undoes a wallet dialog test: its render, mocks and native stand-in, the signed-in user and the wallet. */
export async function endWalletDialogTest(): Promise<void> {
  await cleanup();
  vi.restoreAllMocks();
  delete (globalThis as { __TAURI_INTERNALS__?: unknown }).__TAURI_INTERNALS__;
  useAuthStore.getState().reset();
  useWalletStore.setState({ walletAddress: null, walletType: null, pendingSync: undefined });
}
