// The connection of a wallet: the desktop wallet or the browser extension.
import { useEffect, useRef, useState } from "react";
import { useBackend } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { openSignIn } from "../../auth/session";
import { errorText, isDesktop } from "../../../shared/native/bridge";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { ErrorText, Modal, PasswordField } from "../../../shared/components/ui";
import { connectWallet, useExtensionDetected, useWalletSource } from "../wallet";
import { sendExtensionMessage } from "../evm";

/** Closes the dialog as soon as the store's address changes to a new value. */
function useCloseOnNewAddress(enabled = true) {
  const addr = useWalletStore((s) => s.walletAddress);
  const first = useRef(addr);
  const close = useModalStore((s) => s.close);
  useEffect(() => {
    if (enabled && addr && addr !== first.current) close();
  }, [addr, enabled, close]);
}

export function ConnectWalletDialog() {
  const client = useBackend();
  const open = useModalStore((s) => s.open);
  const close = useModalStore((s) => s.close);
  const src = useWalletSource();
  const [stage, setStage] = useState<"checking" | "none" | "password">("checking");
  const [password, setPassword] = useState("");
  const detected = useExtensionDetected();
  const [extBusy, setExtBusy] = useState(false);
  const [extError, setExtError] = useState<string | null>(null);
  // The refusal of the link after an automatic unlock (the password's unlock tells its own through the source).
  const [linkError, setLinkError] = useState<string | null>(null);
  useCloseOnNewAddress();
  useEffect(() => {
    if (!isDesktop()) return;
    (async () => {
      const has = await src.hasWallet().catch(() => false);
      if (!has) return setStage("none");
      const addr = await src.tryAutoUnlock().catch(() => null);
      if (addr) {
        // A refused link keeps the dialog, with the refusal beside Connect Wallet (the password links again).
        const linked = await connectWallet(client, addr, "embedded").then(
          () => true,
          (e) => (setLinkError(errorText(e)), false),
        );
        if (linked) return close();
      }
      setStage("password");
    })();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const unlock = () => password && !src.isLoading && (setLinkError(null), src.unlockWallet(password).then(close, () => {}));
  const unlockError = src.error ?? linkError;
  // The field is there while the wallet is checked (the keys typed at once
  // wait for the check's end, see the frame's ready below), so that what is
  // typed into it meanwhile is kept; Enter then waits for the check (and
  // unlocks after it when the password is asked; an auto-unlock that links
  // closes the dialog anyway).
  const [enterWaiting, setEnterWaiting] = useState(false);
  const submit = () => (stage === "password" ? unlock() : stage === "checking" && setEnterWaiting(true));
  useEffect(() => {
    if (stage === "password" && enterWaiting) {
      setEnterWaiting(false);
      unlock();
    }
  }, [stage, enterWaiting]); // eslint-disable-line react-hooks/exhaustive-deps
  const extConnect = async () => {
    if (!useAuthStore.getState().isAuthenticated) {
      openSignIn();
      setExtError("Sign in before connecting a wallet");
      return;
    }
    setExtBusy(true);
    setExtError(null);
    try {
      const r = (await sendExtensionMessage({}, "WalletConnect")) as { success?: boolean; data?: { txhash?: string }; error?: string };
      if (r?.success && r.data?.txhash) await connectWallet(client, r.data.txhash, "ormix");
      else setExtError(r?.error || "Failed to connect Ormix Wallet");
    } catch (e) {
      setExtError(errorText(e) || "Failed to connect Ormix Wallet");
    } finally {
      setExtBusy(false);
    }
  };
  // The keys typed while the dialog opened wait for the check's end: they go
  // to the stage it leads to (the password, or Set Up Wallet without a wallet);
  // in a browser, for the extension's detection (its button is enabled then).
  return (
    <Modal label="Connect Wallet" ready={isDesktop() ? stage !== "checking" : detected !== undefined}>
      <h2>Connect Wallet</h2>
      {isDesktop() ? (
        <>
          <p className="muted">Use your embedded wallet to access Web3 features.</p>
          {stage === "none" && (
            <button className="primary" onClick={() => open("WalletSetup")} autoFocus>
              Set Up Wallet <small>Create a new wallet or import existing keys</small>
            </button>
          )}
          {stage !== "none" && (
            <>
              <p>Enter your wallet password to connect.</p>
              <PasswordField value={password} onChange={setPassword} placeholder="Wallet password…" onEnter={submit} autoFocus />
              {stage === "checking" && <p role="status" data-testid="wallet-checking">Checking wallet…</p>}
              <button className="primary" disabled={stage !== "password" || !password || src.isLoading} onClick={unlock}>Connect Wallet</button>
              {stage === "password" && unlockError && <ErrorText testId="unlock-error">{unlockError}</ErrorText>}
              {stage === "password" && <button className="ghost" onClick={() => open("WalletSetup")}>Forgot password? Create or import a different wallet</button>}
            </>
          )}
        </>
      ) : (
        <>
          <p className="muted">
            Connect your Ormix Wallet to access
            <br />
            Web3 features on this platform.
          </p>
          <button disabled={!detected || extBusy} onClick={extConnect}>
            Ormix Wallet <small>{detected ? (extBusy ? "Waiting for approval…" : "Connect with Ormix extension") : "Extension not detected"}</small>
          </button>
          {extError && <ErrorText>{extError}</ErrorText>}
        </>
      )}
      <small className="muted">Non-custodial · Your keys, your assets</small>
    </Modal>
  );
}
