// The desktop wallet's set-up: create (with its seed phrase), import,
// unlock.
import { useEffect, useRef, useState } from "react";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { ErrorText, Modal, PasswordField } from "../../../shared/components/ui";
import { useWalletSource } from "../wallet";

export function WalletSetupDialog() {
  const src = useWalletSource();
  const close = useModalStore((s) => s.close);
  const [step, setStep] = useState<"password" | "wallet" | "backup">("password");
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  const [msg, setMsg] = useState<string | null>(null);
  const [tab, setTab] = useState<"create" | "key" | "seed">("create");
  const [key, setKey] = useState("");
  const [seed, setSeed] = useState("");
  const [mnemonic, setMnemonic] = useState("");
  const [saved, setSaved] = useState(false);
  const [copied, setCopied] = useState(false);
  const addr = useWalletStore((s) => s.walletAddress);
  const addrAtBackup = useRef<string | null>(null);
  useEffect(() => {
    if (step === "backup" && saved && addrAtBackup.current !== null && addr !== addrAtBackup.current) close();
  }, [addr, step, saved, close]);
  const cont = () => {
    if (pw.length < 8) return setMsg("Password must be at least " + 8 + " characters.");
    if (pw !== pw2) return setMsg("Passwords do not match.");
    setStep("wallet");
  };
  const titles = {
    password: ["Set Wallet Password", "You'll use this to access your wallet"],
    wallet: ["Set Up Wallet", "Keys are stored in the OS keychain"],
    backup: ["Save Your Seed Phrase", "Write it down — this cannot be recovered"],
  }[step];
  return (
    // Once a wallet exists, its phrase is shown only here: the dialog cannot
    // be dismissed before the user confirms having saved it.
    <Modal label="Wallet setup" locked={step === "backup" && !saved}>
      <ol className="row steps" aria-label="Steps">
        {(["password", "wallet", "backup"] as const).map((s) => (
          <li key={s} className={`badge${s === step ? " current" : ""}`} aria-current={s === step ? "step" : undefined}>{s}</li>
        ))}
      </ol>
      <h2>{titles[0]}</h2>
      <p className="muted">{titles[1]}</p>
      {/* The focus opens on the password (what is typed at once after the opening goes there). */}
      {step === "password" && (
        <>
          <p className="muted">Your private key is encrypted with this password and stored securely. You will enter it to access your wallet.</p>
          <label>Password</label>
          <PasswordField label="Password" value={pw} onChange={(v) => (setPw(v), setMsg(null))} placeholder="At least 8 characters…" onEnter={cont} autoFocus />
          <label>Confirm Password</label>
          <PasswordField label="Confirm Password" value={pw2} onChange={(v) => (setPw2(v), setMsg(null))} placeholder="Re-enter password…" onEnter={cont} />
          {msg && <ErrorText>{msg}</ErrorText>}
          <button className="primary" disabled={!pw || !pw2} onClick={cont}>Continue</button>
        </>
      )}
      {step === "wallet" && (
        <>
          <div className="tabs">
            {([["create", "Create New"], ["key", "Private Key"], ["seed", "Seed Phrase"]] as const).map(([v, l]) => (
              <button key={v} className={tab === v ? "primary" : "ghost"} onClick={() => setTab(v)}>{l}</button>
            ))}
          </div>
          {tab === "create" && (
            <>
              <p className="muted">A fresh wallet will be generated with a 12-word seed phrase. Write it down before closing the launcher.</p>
              <button
                className="primary"
                disabled={src.isLoading}
                onClick={() =>
                  src.createWallet(pw).then((w) => {
                    addrAtBackup.current = useWalletStore.getState().walletAddress;
                    setMnemonic(w.mnemonic);
                    setStep("backup");
                  }, () => {})
                }
              >
                Generate Wallet
              </button>
            </>
          )}
          {tab === "key" && (
            <>
              <PasswordField value={key} onChange={setKey} placeholder="0x private key…" />
              <button className="primary" disabled={!key.trim() || src.isLoading} onClick={() => src.importPrivateKey(key.trim(), pw).then(close, () => {})}>Import Wallet</button>
            </>
          )}
          {tab === "seed" && (
            <>
              <textarea rows={3} placeholder="Enter your 12 or 24-word seed phrase…" value={seed} onChange={(e) => setSeed(e.target.value)} />
              <button className="primary" disabled={!seed.trim() || src.isLoading} onClick={() => src.importMnemonic(seed.trim(), pw, null).then(close, () => {})}>Import Wallet</button>
            </>
          )}
        </>
      )}
      {step === "backup" && (
        <>
          <div className="seed">
            {mnemonic.split(/\s+/).map((w, i) => (
              <span key={i} className="chip">{i + 1}. {w}</span>
            ))}
          </div>
          <p className="error">Never share this phrase. Anyone who has it can take your funds.</p>
          <button
            onClick={() => {
              void navigator.clipboard?.writeText(mnemonic).catch(() => {});
              setCopied(true);
              setTimeout(() => setCopied(false), 2000);
            }}
          >
            {copied ? "Copied" : "Copy"}
          </button>
          <label className="row">
            <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} /> I've saved it
          </label>
          <button className="primary" disabled={!saved} onClick={close}>Wallet Ready</button>
        </>
      )}
      {step !== "backup" && <small className="muted">Keys encrypted locally · Never sent to any server</small>}
      {src.error && <ErrorText as="div" box>{src.error}</ErrorText>}
    </Modal>
  );
}
