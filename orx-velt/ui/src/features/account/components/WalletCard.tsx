// The wallet card: sign in first, connect a wallet, or the connected wallet
// with its source and lock state.
import { useEffect, useState } from "react";
import { useBackend, useRefusal } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { openSignIn } from "../../auth/session";
import { isDesktop } from "../../../shared/native/bridge";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { CopyButton, ErrorText } from "../../../shared/components/ui";
import { disconnectWallet, useExtensionDetected, useWalletSource } from "../../wallet/wallet";

export function WalletCard() {
  const client = useBackend();
  const open = useModalStore((s) => s.open);
  const modal = useModalStore((s) => s.modal);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const profileAddr = useAuthStore((s) => s.user?.walletAddress);
  const stored = useWalletStore((s) => s.walletAddress);
  const address = stored ?? profileAddr ?? null;
  const src = useWalletSource();
  const ext = useExtensionDetected();
  const [locked, setLocked] = useState(false);
  // A disconnection the backend refuses is told beside Disconnect (the wallet stays linked).
  const refusal = useRefusal();
  const desktop = isDesktop();
  useEffect(() => {
    if (!desktop || !signedIn || !address) return;
    (async () => {
      const u = await src.isUnlocked().catch(() => false);
      if (u) return setLocked(false);
      const a = await src.tryAutoUnlock().catch(() => null);
      setLocked(!a);
    })();
  }, [modal, address, signedIn]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!signedIn)
    return (
      <div className="card col">
        <h2>Sign In First</h2>
        <p>You need to be signed in before connecting your wallet.</p>
        <button className="primary" onClick={openSignIn}>Sign In</button>
      </div>
    );
  const connectOrSwitch = (kind: "ConnectWallet" | "WalletSetup") => (desktop ? open(kind) : ext === false ? open("ExtensionInstall") : open("ConnectWallet"));
  if (!address)
    return (
      <div className="card col">
        <h2>Connect Your Wallet</h2>
        <p>Access your NFTs, transaction history, and in-game items.</p>
        <button className="primary" onClick={() => connectOrSwitch("ConnectWallet")}>Connect Wallet</button>
        <small className="muted">Key encrypted locally · Never sent to servers</small>
      </div>
    );
  return (
    <div className="card col" data-testid="wallet-card">
      <small className="muted">Wallet Address</small>
      <div className="row"><code>{shortAddress(address)}</code> <CopyButton text={address} /></div>
      {desktop && locked && (
        <div className="row">
          <strong>Wallet locked</strong> <span className="muted">Unlock to sign transactions.</span>
          <button onClick={() => open("ConnectWallet")}>Unlock</button>
        </div>
      )}
      <div className="row">
        <button onClick={() => connectOrSwitch("WalletSetup")}>Switch Wallet</button>
        <button onClick={() => void refusal.run("disconnect", () => disconnectWallet(client), "Could not disconnect the wallet. Please try again.")}>Disconnect</button>
        {refusal.failure("disconnect") && <ErrorText as="small">{refusal.failure("disconnect")}</ErrorText>}
      </div>
      <small className="muted">Encrypted with your password · Never sent to any server</small>
    </div>
  );
}
