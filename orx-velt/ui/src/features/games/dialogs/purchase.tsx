// The purchase dialogs of a game: by card and with the ORMIX token.
import { useEffect, useState } from "react";
import { assetUrl, chain, config } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { bool, num, opt, record, text } from "../../../shared/backend/answers";
import { TokenPrice } from "../../../shared/lib/market";
import { Platforms } from "../../../shared/lib/platform";
import { failureText } from "../../../shared/backend/client";
import { shownName, useAuthStore } from "../../auth/store";
import { errorText, invoke, isDesktop } from "../../../shared/native/bridge";
import { formatPrice, shortAddress } from "../../../shared/lib/format";
import { machinePlatform } from "../../../shared/lib/platform";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { Avatar } from "../../../shared/components/shell/Header";
import { ErrorText, Modal, PasswordField, useLoadingInDialog } from "../../../shared/components/ui";
import { useDlcOwnership, usePurchases } from "../hooks";
import { balances, sendTransaction, tokenDecimals, tokenTransferRequest, toBaseUnits, waitForReceipt } from "../../wallet/evm";
import { useExtensionDetected } from "../../wallet/wallet";

interface Item {
  title: string;
  price: number;
  originalPrice?: number;
  ormixPrice?: number;
  thumbnailUrl?: string;
  hasWindowsBuild?: boolean;
  hasMacosBuild?: boolean;
  platforms?: { windows?: boolean; macos?: boolean };
}
/** A game (`games.getGame`) or an add-on (`dlc.getDlc`), as far as the dialogs read it. */
const Item = record<Item>({ title: text, price: num, originalPrice: opt(num), ormixPrice: opt(num), thumbnailUrl: opt(text), hasWindowsBuild: opt(bool), hasMacosBuild: opt(bool), platforms: opt(Platforms) });

function useItem(gameId: string, dlcId?: string) {
  const game = useQuery("games.getGame", { gameId }, Item);
  const dlc = useQuery("dlc.getDlc", dlcId ? { dlcId } : "skip", Item);
  const item = dlcId ? dlc : game;
  const win = item ? (dlcId ? !!item.hasWindowsBuild : !!(item.platforms?.windows ?? item.hasWindowsBuild)) : false;
  const mac = item ? (dlcId ? !!item.hasMacosBuild : !!(item.platforms?.macos ?? item.hasMacosBuild)) : false;
  return { game, item, loaded: game !== undefined && (!dlcId || dlc !== undefined), win, mac };
}

function PlatformChoice({ gameId, dlcId, win, mac, value, onChange }: { gameId: string; dlcId?: string; win: boolean; mac: boolean; value: string; onChange(p: string): void }) {
  const p = usePurchases();
  const d = useDlcOwnership(gameId);
  const owned = (pl: string) => (dlcId ? d.ownsDlc(dlcId, pl) : p.ownsPlatform(gameId, pl));
  // A platform owned is not offered: the keys typed while the dialog opened wait for what is owned.
  useLoadingInDialog(win && mac && (dlcId ? d.isLoading : p.platformsLoading));
  if (!(win && mac)) return null;
  return (
    <div className="col">
      <strong>Purchase for</strong>
      {[["windows", "Windows"], ["macos", "macOS"]].map(([v, l]) => (
        <label key={v} className="row">
          <input type="radio" checked={value === v} disabled={owned(v)} onChange={() => onChange(v)} /> {l}
          {owned(v) && <span className="muted">· Owned</span>}
        </label>
      ))}
    </div>
  );
}

const defaultPlatform = (win: boolean, mac: boolean) => {
  const here = machinePlatform();
  if ((here === "windows" && win) || (here === "macos" && mac)) return here;
  return mac && !win ? "macos" : "windows";
};

const LEGAL = (
  <small className="muted">
    By selecting ‘Pay Now’, you certify that you are over 19, are authorized to use this payment method, and agree to the{" "}
    <a href={config.termsUrl} target="_blank" rel="noopener noreferrer">End User License Agreement</a>. You are paying for a digital license for this product; for terms, see{" "}
    <a href={config.termsUrl} target="_blank" rel="noopener noreferrer">purchase policy</a>.
  </small>
);

const METHODS = [["card", "Credit Card"], ["payco", "PAYCO"], ["kakao", "KAKAO PAY"], ["alipay", "Alipay"], ["wechat", "WeChat Pay"]];

export function PurchaseGameDialog({ params }: { params: ModalParams }) {
  const { game, item, loaded, win, mac } = useItem(params.gameId, params.dlcId);
  const user = useAuthStore((s) => s.user);
  const [platform, setPlatform] = useState<string | null>(null);
  const [method, setMethod] = useState("card");
  if (!loaded || !item || !user || !(item.price > 0)) return null;
  const pl = platform ?? defaultPlatform(win, mac);
  const usd = (c: number) => `$${(c / 100).toFixed(2)}`;
  return (
    <Modal label="Purchase">
      <div className="row">
        <img className="cover" style={{ width: 72 }} src={assetUrl(item.thumbnailUrl ?? game?.thumbnailUrl)} alt="" />
        <div className="col">
          <strong>{item.title}</strong>
          {params.dlcId && <span className="muted">{game?.title} add-on</span>}
          <span>
            {item.originalPrice && item.price < item.originalPrice && <span className="strike">{formatPrice(item.originalPrice)}</span>} {formatPrice(item.price)}
          </span>
        </div>
      </div>
      <PlatformChoice gameId={params.gameId} dlcId={params.dlcId} win={win} mac={mac} value={pl} onChange={setPlatform} />
      <table>
        <tbody>
          <tr><td>Subtotal</td><td>{usd(item.price)}</td></tr>
          <tr><td>VAT included (10%)</td><td>{usd(item.price * 0.1)}</td></tr>
          <tr><td><strong>Total</strong></td><td><strong>{usd(item.price * 1.1)}</strong></td></tr>
        </tbody>
      </table>
      <div className="row"><Avatar /> {shownName(user)}</div>
      <strong>Payment Detail</strong>
      {METHODS.map(([id, label]) => (
        <label key={id} className="row"><input type="radio" name="method" checked={method === id} onChange={() => setMethod(id)} /> {label}</label>
      ))}
      <button className="primary" onClick={() => alert(`Payment flow for ${item.title} (${pl}) using ${method} is not implemented yet.`)}>Pay Now</button>
      {LEGAL}
    </Modal>
  );
}

type Phase = "idle" | "preparing" | "signing" | "confirming" | "verifying" | "success" | "error" | "locked";
const PHASE_TEXT: Partial<Record<Phase, string>> = { preparing: "Preparing…", signing: "Confirm in your wallet…", confirming: "Confirming transaction…", verifying: "Finalizing purchase…" };

export function PurchaseWithOrmixDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const { open, close } = useModalStore();
  const { item, loaded, win, mac } = useItem(params.gameId, params.dlcId);
  const price = useQuery("tokens.getPriceBySymbol", { symbol: "ORMIX" }, TokenPrice);
  const address = useWalletStore((s) => s.walletAddress) ?? useAuthStore.getState().user?.walletAddress ?? null;
  const ext = useExtensionDetected();
  const [platform, setPlatform] = useState<string | null>(null);
  const [balance, setBalance] = useState<number | null>(null);
  // The address whose balance was asked and answered (or refused): the keys typed while the dialog opened wait for it.
  const [balanceOf, setBalanceOf] = useState<string | null>(null);
  const [decimals, setDecimals] = useState(18);
  const [phase, setPhase] = useState<Phase>("idle");
  const [err, setErr] = useState<string | null>(null);
  const [sent, setSent] = useState<{ paymentId: string; hash: string } | null>(null);
  const [pw, setPw] = useState("");
  const refresh = () => address && balances(address).then((b) => setBalance(b.ormix), () => setBalance(null)).finally(() => setBalanceOf(address));
  useEffect(() => void refresh(), [address]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => void tokenDecimals(config.ormixTokenAddress).then(setDecimals, () => {}), []);
  const running = phase in PHASE_TEXT;
  if (!loaded || !item) return null;
  const what = params.dlcId ? "add-on" : "game";
  if (item.ormixPrice == null)
    return (
      <Modal label="ORMIX Purchase Unavailable">
        <h2>ORMIX Purchase Unavailable</h2>
        <p>This {what} cannot be purchased with ORMIX tokens at this time. Please use an alternative payment method.</p>
      </Modal>
    );
  const amount = item.ormixPrice;
  const pl = platform ?? defaultPlatform(win, mac);
  const short = balance != null && balance < amount;
  const verify = async (s: { paymentId: string; hash: string }) => {
    setPhase("verifying");
    try {
      await client.action("payments.confirmOrmixPayment", { paymentId: s.paymentId, txHash: s.hash });
      setPhase("success");
      void refresh();
    } catch {
      setErr("Verification failed. Please try again.");
      setPhase("error");
    }
  };
  const pay = async () => {
    setErr(null);
    if (sent) return verify(sent);
    if (isDesktop()) {
      const unlocked = await invoke<boolean>("wallet_is_unlocked").catch(() => false);
      if (!unlocked && !(await invoke<string | null>("wallet_try_auto_unlock").catch(() => null))) return setPhase("locked");
    }
    let paymentId: string | null = null;
    try {
      setPhase("preparing");
      const wei = toBaseUnits(String(amount), decimals);
      const intent = await client.mutation<{ paymentId: string; toAddress: string }>("payments.createOrmixPaymentIntent", {
        gameId: params.gameId,
        dlcId: params.dlcId,
        platform: pl,
        walletAddress: address,
        tokenAddress: config.ormixTokenAddress,
        chainId: Number(chain.polygonChainId),
        tokenAmountWei: wei.toString(),
        ...(price?.usdPrice ? { usdEstimate: amount * price.usdPrice } : {}),
      });
      paymentId = intent.paymentId;
      const req = { ...(await tokenTransferRequest(address!, intent.toAddress, config.ormixTokenAddress, wei)), chainId: chain.polygonChainIdHex };
      setPhase("signing");
      const r = await sendTransaction(req, "WalletConfirmation");
      const hash = r.success ? r.data.txhash : null;
      if (!hash) {
        const e = r.success ? "" : r.error;
        await client.mutation("payments.failOrmixPayment", { paymentId, reason: e || "Transaction was not approved" }).catch(() => {});
        if (isDesktop() && /locked/i.test(e)) return setPhase("locked");
        setErr(/reject|cancel|denied/i.test(e) ? "Transaction rejected in Ormix Wallet." : /locked/i.test(e) ? "Wallet is locked. Please unlock it and try again." : e || "Transaction was not approved.");
        return setPhase("error");
      }
      const s = { paymentId, hash };
      setSent(s);
      setPhase("confirming");
      await waitForReceipt(hash);
      await verify(s);
    } catch (e) {
      const m = errorText(e);
      if (paymentId) await client.mutation("payments.failOrmixPayment", { paymentId, reason: m || "Payment failed" }).catch(() => {});
      setErr(/port closed|receiving end does not exist/i.test(m) ? "Ormix Wallet was closed before approving. Please try again." : m || "Payment failed.");
      setPhase("error");
    }
  };
  if (phase === "success")
    return (
      <Modal label="Purchase complete">
        <h2>Purchase complete!</h2>
        <p>{item.title} has been added to your library.</p>
        {sent && (
          <p>
            Receipt: <a href={`${config.blockExplorerUrl}/tx/${sent.hash}`} target="_blank" rel="noopener noreferrer">{shortAddress(sent.hash)}</a>
          </p>
        )}
        <button className="primary" onClick={close}>Done</button>
      </Modal>
    );
  return (
    <Modal locked={running} label="Buy with ORMIX" ready={address ? balanceOf === address : isDesktop() || ext !== undefined}>
      <div className="row">
        <img className="cover" style={{ width: 72 }} src={assetUrl(item.thumbnailUrl)} alt="" />
        <strong>{item.title}</strong>
      </div>
      <PlatformChoice gameId={params.gameId} dlcId={params.dlcId} win={win} mac={mac} value={pl} onChange={setPlatform} />
      <div className="row"><strong>Total</strong> {amount} ORMIX</div>
      {price?.usdPrice != null && <div className="row muted">Estimated value ≈ ${(amount * price.usdPrice).toFixed(2)} USD</div>}
      {address ? (
        <div className="row">
          <span>{shortAddress(address)}</span> <span className="muted">Balance</span> {balance == null ? "—" : Number(balance.toFixed(4))} ORMIX
        </div>
      ) : isDesktop() ? (
        <div className="col"><p>Set up your wallet to pay with ORMIX tokens.</p><button onClick={() => open("WalletSetup")}>Set Up Wallet</button></div>
      ) : ext === false ? (
        <div className="col"><p>The Ormix Wallet extension is required to pay with ORMIX tokens.</p><button onClick={() => open("ExtensionInstall")}>Install Ormix Wallet</button></div>
      ) : (
        <div className="col"><p>Connect your wallet to pay with ORMIX tokens.</p><button onClick={() => open("ConnectWallet")}>Connect Wallet</button></div>
      )}
      {short && <ErrorText>Insufficient ORMIX balance. You need {amount} ORMIX to complete this purchase.</ErrorText>}
      {phase === "locked" ? (
        <div className="col">
          <p>Your wallet is locked. Enter your password to unlock and continue the payment.</p>
          <PasswordField value={pw} onChange={setPw} placeholder="Wallet password…" onEnter={() => void unlock()} autoFocus />
          <div className="row">
            <button onClick={() => setPhase("idle")}>Cancel</button>
            <button className="primary" onClick={() => void unlock()}>Unlock &amp; Pay</button>
          </div>
          {err && <ErrorText>{err}</ErrorText>}
        </div>
      ) : (
        <>
          {err && <ErrorText testId="payment-error">{err}</ErrorText>}
          <button className="primary" disabled={!address || running || short} onClick={() => void pay()}>
            {running ? PHASE_TEXT[phase] : phase === "error" ? (sent ? "Retry Verification" : "Try Again") : "Pay Now"}
          </button>
        </>
      )}
      {LEGAL}
    </Modal>
  );
  async function unlock() {
    try {
      await invoke("wallet_unlock", { password: pw });
      setPhase("idle");
      await pay();
    } catch (e) {
      setErr(errorText(e) || "Incorrect password. Please try again.");
    }
  }
}

export { failureText };
