// The wallet linked to the signed-in user: the embedded desktop wallet
// (native commands) or the browser extension; linking writes the address to
// the user's profile.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useBackend, useQuery } from "../../shared/backend/react";
import { failureText, type BackendClient } from "../../shared/backend/client";
import { opt, record, text } from "../../shared/backend/answers";
import { useAuthStore } from "../auth/store";
import { openSignIn } from "../auth/session";
import { errorText, invoke } from "../../shared/native/bridge";
import { useWalletStore, type WalletType } from "../../shared/stores/persisted";
import { sendExtensionMessage } from "./evm";

const LINK_REFUSED = "Could not link the wallet to your profile. Please try again.";

/**
 * Writes the address to the user's profile and, once the profile holds it,
 * keeps it in the store; a refused write fails with the backend's message
 * (else LINK_REFUSED) and leaves the store as it was.
 */
export async function connectWallet(client: BackendClient, address: string, type: WalletType): Promise<void> {
  if (!useAuthStore.getState().isAuthenticated) {
    openSignIn();
    throw new Error("Sign in before connecting a wallet");
  }
  useWalletStore.getState().setPendingSync(address);
  try {
    await client.mutation("users.updateProfile", { walletAddress: address });
  } catch (e) {
    useWalletStore.getState().setPendingSync(undefined);
    throw new Error(failureText(e, LINK_REFUSED));
  }
  const ws = useWalletStore.getState();
  ws.set(address, type);
  ws.setPendingSync(undefined);
}

/** Clears the wallet and the profile's address; fails as the profile's write does (the profile then keeps its address, and the sync brings it back). */
export async function disconnectWallet(client: BackendClient): Promise<void> {
  useWalletStore.getState().set(null, null);
  if (!useAuthStore.getState().isAuthenticated) return;
  useWalletStore.getState().setPendingSync(null);
  await client.mutation("users.updateProfile", { walletAddress: null }).finally(() => useWalletStore.getState().setPendingSync(undefined));
}

/** The wallet address of the user's profile (`users.getMe`). */
const ProfileAddress = record<{ walletAddress?: string }>({ walletAddress: opt(text) });

/** Profile sync and the wallet-change callback, mounted once inside the wallet provider. */
export function WalletProfileSync() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const me = useQuery("users.getMe", signedIn ? {} : "skip", ProfileAddress);
  const { hydrated, pendingSync, walletAddress } = useWalletStore();
  useEffect(() => {
    if (!hydrated || !signedIn || !me || pendingSync !== undefined) return;
    // An address that is no text is none (the shape reads it as absent).
    const p = me.walletAddress ?? null;
    if (p !== walletAddress) useWalletStore.getState().set(p, null);
  }, [hydrated, signedIn, me, pendingSync]); // eslint-disable-line react-hooks/exhaustive-deps
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    useAuthStore.getState().updateWalletAddress(walletAddress);
  }, [walletAddress]);
  return null;
}

/** The embedded wallet's operations, each a native command. */
export function useWalletSource() {
  const client = useBackend();
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const walletAddress = useWalletStore((s) => s.walletAddress);
  const guarded = useCallback(
    async <T,>(f: () => Promise<T>): Promise<T> => {
      setLoading(true);
      setError(null);
      try {
        return await f();
      } catch (e) {
        const t = errorText(e);
        setError(t);
        throw new Error(t);
      } finally {
        setLoading(false);
      }
    },
    [],
  );
  const link = async (address: string) => {
    await connectWallet(client, address, "embedded");
    return address;
  };
  return {
    isLoading,
    error,
    walletAddress,
    clearError: () => setError(null),
    hasWallet: () => invoke<boolean>("wallet_has_wallet"),
    isUnlocked: () => invoke<boolean>("wallet_is_unlocked"),
    tryAutoUnlock: () => invoke<string | null>("wallet_try_auto_unlock"),
    signHash: (hashHex: string) => invoke<{ v: number; r: string; s: string }>("wallet_sign_hash", { hashHex }),
    signMessage: (message: string) => invoke<string>("wallet_sign_message", { message }),
    unlockWallet: (password: string) => guarded(async () => link(await invoke<string>("wallet_unlock", { password }))),
    lockWallet: () => guarded(() => invoke<null>("wallet_lock")),
    // The new wallet's phrase is shown once only: a link the profile refuses
    // leaves the wallet made all the same, so its phrase comes back with the
    // refusal in `error` (the wallet links at its next unlock).
    createWallet: (password: string) =>
      guarded(async () => {
        const w = await invoke<{ address: string; mnemonic: string }>("wallet_create", { password });
        const refused = await link(w.address).then(
          () => null,
          (e: unknown) => errorText(e),
        );
        if (refused !== null) setError(refused);
        return w;
      }),
    importPrivateKey: (keyHex: string, password: string) => guarded(async () => link(await invoke<string>("wallet_import_private_key", { keyHex, password }))),
    importMnemonic: (mnemonic: string, password: string, derivationPath: string | null = null) =>
      guarded(async () => link(await invoke<string>("wallet_import_mnemonic", { mnemonic, password, derivationPath }))),
    changePassword: (currentPassword: string, newPassword: string) => guarded(() => invoke<null>("wallet_change_password", { currentPassword, newPassword })),
    removeWallet: () =>
      guarded(async () => {
        await invoke("wallet_remove");
        await disconnectWallet(client);
      }),
  };
}

/** Whether the wallet extension answers a ping: undefined while pending. */
export function useExtensionDetected(): boolean | undefined {
  const [state, setState] = useState<boolean | undefined>(() =>
    (globalThis as { chrome?: { runtime?: { sendMessage?: unknown } } }).chrome?.runtime?.sendMessage ? undefined : false,
  );
  useEffect(() => {
    if (state === false) return;
    sendExtensionMessage({}, "PING").then(() => setState(true), () => setState(false));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return state;
}

/** What the desktop program tells beside a wallet command's reply (event "wallet-notice"). */
export interface WalletNotice {
  command: string;
  backupFile: string | null;
  backupPath: string | null;
  passwordRemembered: boolean;
  reason: string | null;
}

export const AUTO_UNLOCK_UNAVAILABLE = "Automatic unlock is unavailable";

/** Shows a wallet notice until the user dismisses it: where a replaced wallet was kept, and a password that is not remembered. */
export function showWalletNotice(n: WalletNotice): void {
  if (n.backupPath)
    toast.info("Your previous wallet was kept as a backup", {
      id: `wallet-backup-${n.backupFile}`,
      description: n.backupPath,
      duration: Infinity,
      closeButton: true,
    });
  if (!n.passwordRemembered)
    toast.warning(AUTO_UNLOCK_UNAVAILABLE, {
      id: "wallet-auto-unlock",
      description:
        "The system's credential store could not be reached, so the wallet password is not remembered: you will be asked for it after the launcher restarts." +
        (n.reason ? ` (${n.reason})` : ""),
      duration: Infinity,
      closeButton: true,
    });
}
