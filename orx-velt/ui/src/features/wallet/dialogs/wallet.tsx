import { useEffect, useRef, useState } from "react";
import { chain, config } from "../../../shared/config";
import { useBackend } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { openSignIn } from "../../auth/session";
import { errorText, isDesktop, openExternal } from "../../../shared/native/bridge";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { CopyButton, Modal, PasswordField, Spinner } from "../../../shared/components/ui";
import { connectWallet, useExtensionDetected, useWalletSource } from "../wallet";
import { erc20, estimateGas, getFeeData, getNonce, isValidAddress, rpc, sendExtensionMessage, signType2, tokenDecimals, tokenTransferRequest, toBaseUnits, balances } from "../evm";
import { FALLBACK_GAS_PRICE, MIN_PRIORITY_FEE, weiToCoins } from "../fees";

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
  useCloseOnNewAddress();
  useEffect(() => {
    if (!isDesktop()) return;
    (async () => {
      const has = await src.hasWallet().catch(() => false);
      if (!has) return setStage("none");
      const addr = await src.tryAutoUnlock().catch(() => null);
      if (addr) {
        await connectWallet(client, addr, "embedded").catch(() => {});
        close();
        return;
      }
      setStage("password");
    })();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const submit = () => password && !src.isLoading && src.unlockWallet(password).then(close, () => {});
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
  return (
    <Modal label="Connect Wallet">
      <h2>Connect Wallet</h2>
      {isDesktop() ? (
        <>
          <p className="muted">Use your embedded wallet to access Web3 features.</p>
          {stage === "checking" && <p>Checking wallet…</p>}
          {stage === "none" && (
            <button className="primary" onClick={() => open("WalletSetup")}>
              Set Up Wallet <small>Create a new wallet or import existing keys</small>
            </button>
          )}
          {stage === "password" && (
            <>
              <p>Enter your wallet password to connect.</p>
              <PasswordField value={password} onChange={setPassword} placeholder="Wallet password…" onEnter={submit} />
              <button className="primary" disabled={!password || src.isLoading} onClick={submit}>Connect Wallet</button>
              {src.error && <p className="error">{src.error}</p>}
              <button className="ghost" onClick={() => open("WalletSetup")}>Forgot password? Create or import a different wallet</button>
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
          {extError && <p className="error">{extError}</p>}
        </>
      )}
      <small className="muted">Non-custodial · Your keys, your assets</small>
    </Modal>
  );
}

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
      {step === "password" && (
        <>
          <p className="muted">Your private key is encrypted with this password and stored securely. You will enter it to access your wallet.</p>
          <label>Password</label>
          <PasswordField label="Password" value={pw} onChange={(v) => (setPw(v), setMsg(null))} placeholder="At least 8 characters…" onEnter={cont} />
          <label>Confirm Password</label>
          <PasswordField label="Confirm Password" value={pw2} onChange={(v) => (setPw2(v), setMsg(null))} placeholder="Re-enter password…" onEnter={cont} />
          {msg && <p className="error">{msg}</p>}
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
      {src.error && <div className="error-box">{src.error}</div>}
    </Modal>
  );
}

export function TxConfirmDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  const [state, setState] = useState<"idle" | "signing" | "broadcasting" | "done" | "error">("idle");
  const [err, setErr] = useState("");
  const [hash, setHash] = useState("");
  const value = BigInt(params.value ?? 0);
  const gasLimit = BigInt(params.gasLimit);
  const maxFee = BigInt(params.maxFeePerGas);
  const feeWei = gasLimit * maxFee;
  const feeCoins = Number(weiToCoins(feeWei));
  const busy = state === "signing" || state === "broadcasting";
  const reject = () => {
    params.onReject?.();
    close();
  };
  const confirm = async () => {
    setState("signing");
    setErr("");
    try {
      const raw = await signType2({
        to: params.to,
        value,
        data: params.data || "0x",
        gasLimit,
        maxFeePerGas: maxFee,
        maxPriorityFeePerGas: BigInt(params.maxPriorityFeePerGas),
        nonce: Number(params.nonce),
        chainId: BigInt(params.chainId),
      });
      setState("broadcasting");
      const h = await rpc<string>("eth_sendRawTransaction", [raw], params.rpcUrl);
      setHash(h);
      setState("done");
      params.onConfirm?.(h);
    } catch (e) {
      setErr(errorText(e));
      setState("error");
    }
  };
  return (
    <Modal onClose={reject} locked={busy} label="Confirm Transaction">
      <h2>Confirm Transaction</h2>
      <strong>{params.functionName}</strong>
      <div className="row"><span className="muted">To</span> {shortAddress(params.to, 8, 6)}</div>
      {value > 0n && <div className="row"><span className="muted">Value</span> {weiToCoins(value)} {nativeCoin()}</div>}
      <div className="row">
        <span className="muted">Estimated fee</span> ~{feeCoins < 0.0001 ? "< 0.0001" : feeCoins.toFixed(4)} {nativeCoin()} · {(Number(maxFee) / 1e9).toFixed(2)} gwei max
      </div>
      {state === "signing" && <p><Spinner /> Signing transaction…</p>}
      {state === "broadcasting" && <p><Spinner /> Broadcasting to network…</p>}
      {state === "error" && <p className="error">{err}</p>}
      {state === "done" ? (
        <>
          <p>Sent! <code data-testid="tx-hash">{shortAddress(hash)}</code></p>
          <button className="primary" onClick={close}>Done</button>
        </>
      ) : (
        <div className="row">
          {!busy && <button onClick={reject}>Reject</button>}
          <button className="primary" disabled={busy} onClick={confirm}>Confirm</button>
        </div>
      )}
    </Modal>
  );
}

/** The tokens of the wallet; the first is the chain's own coin, in which values and fees are paid. */
/** The chain's own coin by the token list's name. */
export const nativeCoin = (): string => TOKENS[0].symbol;

export const TOKENS = [
  { symbol: "POL", icon: "/assets/ormix-round.png", address: () => config.polygonContractAddress },
  { symbol: "ORMIX", icon: "/assets/logo.png", address: () => config.ormixTokenAddress },
];

export function SendTokenDialog({ params }: { params: ModalParams }) {
  const open = useModalStore((s) => s.open);
  const close = useModalStore((s) => s.close);
  const from = useWalletStore((s) => s.walletAddress) ?? useAuthStore.getState().user?.walletAddress ?? "";
  const [symbol, setSymbol] = useState<string>(params.token ?? nativeCoin());
  const [to, setTo] = useState("");
  const [amount, setAmount] = useState("");
  const [bal, setBal] = useState<{ pol: number; ormix: number } | null>(null);
  const [decimals, setDecimals] = useState(18);
  const [estimate, setEstimate] = useState<{ fee: string; gwei: string } | null | "busy">(null);
  const [state, setState] = useState<"idle" | "sending" | "done" | "error">("idle");
  const [err, setErr] = useState("");
  const [hash, setHash] = useState("");
  const token = TOKENS.find((t) => t.symbol === symbol)!;
  const isPol = symbol === nativeCoin();
  const balance = bal ? (isPol ? bal.pol : bal.ormix) : 0;
  useEffect(() => {
    if (from) balances(from).then(setBal, () => setBal({ pol: 0, ormix: 0 }));
  }, [from]);
  useEffect(() => {
    if (isPol) return setDecimals(18);
    tokenDecimals(config.ormixTokenAddress).then(setDecimals, () => setDecimals(18));
  }, [isPol]);
  const validTo = isValidAddress(to);
  const amt = Number(amount);
  const edit = () => state === "error" && setState("idle");
  useEffect(() => {
    setEstimate(null);
    if (!validTo || !(amt > 0)) return;
    const t = setTimeout(async () => {
      setEstimate("busy");
      try {
        const units = toBaseUnits(amount, decimals);
        const gas = isPol
          ? await estimateGas({ from, to, value: "0x" + units.toString(16) })
          : await estimateGas({ from, to: token.address(), value: "0x0", data: erc20.encodeFunctionData("transfer", [to, units]) });
        const fd = await getFeeData();
        const price = fd.maxFeePerGas ?? fd.gasPrice ?? 0n;
        setEstimate({ fee: Number(weiToCoins(gas * price)).toFixed(6), gwei: (Number(price) / 1e9).toFixed(2) });
      } catch {
        setEstimate(null);
      }
    }, 600);
    return () => clearTimeout(t);
  }, [to, amount, symbol, decimals]); // eslint-disable-line react-hooks/exhaustive-deps
  const canSend = state === "idle" && validTo && amt > 0 && amt <= balance;
  const send = async () => {
    setState("sending");
    setErr("");
    const units = toBaseUnits(amount, decimals);
    try {
      if (isDesktop()) {
        const [nonce, fd] = await Promise.all([getNonce(from), getFeeData()]);
        const fee = { maxFeePerGas: (fd.maxFeePerGas ?? FALLBACK_GAS_PRICE).toString(), maxPriorityFeePerGas: (fd.maxPriorityFeePerGas ?? MIN_PRIORITY_FEE).toString() };
        let tx;
        if (isPol) tx = { to, value: units.toString(), data: "0x", gasLimit: "21000" };
        else {
          const data = erc20.encodeFunctionData("transfer", [to, units]);
          const est = await estimateGas({ from, to: token.address(), data });
          tx = { to: token.address(), value: "0", data, gasLimit: ((est * 12n + 9n) / 10n).toString() };
        }
        open("TxConfirm", { ...tx, ...fee, functionName: `Send ${symbol}`, nonce, chainId: Number(chain.polygonChainId), rpcUrl: config.rpcUrl, onConfirm: () => {}, onReject: () => {} });
        return;
      }
      let req;
      if (isPol) {
        const fd = await getFeeData();
        const hex = (v: bigint) => "0x" + v.toString(16);
        req = { from, to, value: hex(units), data: "0x", gas: 21000, maxFeePerGas: hex(fd.maxFeePerGas ?? fd.gasPrice ?? FALLBACK_GAS_PRICE), maxPriorityFeePerGas: hex(fd.maxPriorityFeePerGas ?? MIN_PRIORITY_FEE), chainId: chain.polygonChainIdHex };
      } else req = { ...(await tokenTransferRequest(from, to, token.address(), units)), chainId: chain.polygonChainIdHex };
      const r = (await sendExtensionMessage(req, "WalletConfirmation")) as { success?: boolean; data?: { txhash?: string }; error?: string };
      if (r?.success && r.data?.txhash) {
        setHash(r.data.txhash);
        setState("done");
      } else {
        setErr(/reject|cancel|denied/i.test(r?.error ?? "") ? "Transaction rejected in Ormix Wallet." : r?.error || "Transaction was not approved.");
        setState("error");
      }
    } catch (e) {
      const t = errorText(e);
      setErr(/port closed|receiving end does not exist/i.test(t) ? "Ormix Wallet was closed before approving. Please try again." : t || "Failed to send transaction.");
      setState("error");
    }
  };
  const max = () => {
    if (balance <= 0) return;
    setAmount(String(isPol ? Math.max(0, balance - 0.001) : balance));
  };
  return (
    <Modal locked={state === "sending"} label="Send Token">
      <small className="muted">Send Token</small>
      <h2>Transfer {symbol}</h2>
      <span className="badge">{chain.displayName}</span>
      <div className="row">
        {TOKENS.map((t) => (
          <button key={t.symbol} className={t.symbol === symbol ? "primary" : ""} onClick={() => (setSymbol(t.symbol), setAmount(""), setEstimate(null))}>
            {t.symbol}
          </button>
        ))}
      </div>
      <span>Your balance: {bal ? `${Number(balance.toFixed(6))} ${symbol}` : "—"}</span>
      <label>Recipient Address</label>
      <input aria-label="Recipient Address" placeholder="0x…" value={to} onChange={(e) => (setTo(e.target.value.trim()), edit())} />
      {to && !validTo && <span className="error">Invalid address</span>}
      <label>Amount</label>
      <div className="row">
        <input aria-label="Amount" type="number" placeholder="0.00" value={amount} onChange={(e) => (setAmount(e.target.value), edit())} />
        <button onClick={max}>MAX</button>
      </div>
      {amt > balance && <span className="error">Insufficient balance</span>}
      <div className="row">
        <span className="muted">Estimated fee</span>
        {estimate === "busy" ? <Spinner /> : estimate ? `~${estimate.fee} ${nativeCoin()} · ${estimate.gwei} gwei` : "—"}
      </div>
      {state === "error" && <p className="error">{err}</p>}
      {state === "done" ? (
        <>
          <p>Sent! {shortAddress(hash)}</p>
          <button className="primary" onClick={close}>Done</button>
        </>
      ) : (
        <button className="primary" disabled={!canSend} onClick={send}>{state === "sending" ? <Spinner /> : "Send"}</button>
      )}
    </Modal>
  );
}

export function ExtensionInstallDialog() {
  return (
    <Modal label="Wallet Extension Required">
      <h2>Wallet Extension Required</h2>
      <p>Install the Ormix Wallet browser extension to access Web3 features.</p>
      <ol>
        <li>Add Ormix Wallet to your browser</li>
        <li>Reload this page after installation</li>
        <li>Connect and start using Web3 features</li>
      </ol>
      <button className="primary" onClick={() => openExternal(config.walletExtensionUrl)}>Add to Chrome — It's Free</button>
      <small className="muted">Refresh this page after installation to connect</small>
    </Modal>
  );
}

export { CopyButton };
