// The seven NFT dialogs: bid, cancel an auction, claim or reclaim, withdraw
// a bid, list for auction, transfer, and move into or out of a game. Each
// builds its contract requests, sends them with the wallet's prompts, waits
// for the receipts and shows the outcome.
import { useEffect, useState, type ReactNode } from "react";
import { config } from "../../../shared/config";
import { invoke, isDesktop, errorText } from "../../../shared/native/bridge";
import { bidAccepted, CAP_MESSAGE, fromBaseUnits, minAcceptedBid, parsePriceInput, stepDown, stepUp, toUnits } from "../../../shared/lib/market";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Modal } from "../../../shared/components/ui";
import { nativeCoin } from "../../wallet/dialogs/SendTokenDialog";
import { isValidAddress, sendTransaction, waitForReceipt, type TxRequest } from "../../wallet/evm";
import {
  approveCollectionRequest, approvePlaySwitchRequest, approveTokenRequest, bidRequest, cancelBidRequest, cancelSaleRequest, isApprovedForAll,
  playSwitchRequest, registerAuctionRequest, transferNftRequest, withdrawNftRequest, withdrawTokenRequest,
} from "../../wallet/nft";

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
const LOCKED_TEXT = "Your wallet is locked. Unlock it to approve this transaction.";

async function walletLocked(): Promise<boolean> {
  if (!isDesktop()) return false;
  if (await invoke<boolean>("wallet_is_unlocked").catch(() => false)) return false;
  return !(await invoke<string | null>("wallet_try_auto_unlock").catch(() => null));
}

/** Sends one request and waits for its receipt; throws the failure text. */
async function sendAndWait(req: TxRequest, kind: "WalletApproval" | "WalletConfirmation", failure: string, extraWaitMs = 0): Promise<string> {
  const r = await sendTransaction(req, kind);
  if (!r.success || !r.data?.txhash) throw new Error((!r.success && r.error) || failure);
  await waitForReceipt(r.data.txhash);
  if (extraWaitMs) await pause(extraWaitMs);
  return r.data.txhash;
}

function useGas(build: (() => Promise<TxRequest>) | null, deps: unknown[]) {
  const [gas, setGas] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (!build) return setGas(null);
    let live = true;
    setGas(undefined);
    const t = setTimeout(() => build().then((r) => live && setGas(r.displayFeeInMATIC ?? null), () => live && setGas(null)), 300);
    return () => ((live = false), clearTimeout(t));
  }, deps); // eslint-disable-line react-hooks/exhaustive-deps
  return gas;
}

interface FrameProps {
  title: string;
  label: string;
  gas: string | null | undefined;
  busy: boolean;
  error: string | null;
  locked: boolean;
  done: { title: string; listing?: boolean } | null;
  disabled?: boolean;
  /** False while what the dialog's button depends on is still checked (the keys typed while it opened wait). */
  ready?: boolean;
  onConfirm(): void;
  children?: ReactNode;
}
function NftFrame({ title, label, gas, busy, error, locked, done, disabled, ready, onConfirm, children }: FrameProps) {
  const open = useModalStore((s) => s.open);
  if (done)
    return (
      <Modal label={done.title}>
        <h2>{done.title}</h2>
        <p>{done.listing ? "It may take a moment to appear on the marketplace while the blockchain confirms the transaction." : "It may take a moment to reflect while the blockchain confirms the transaction."}</p>
        <button className="primary" onClick={() => (useModalStore.getState().close(), window.location.reload())}>Close &amp; Refresh</button>
      </Modal>
    );
  return (
    <Modal label={title} locked={busy} ready={ready}>
      <h2>{title}</h2>
      {children}
      <div className="row"><span className="muted">Estimated Gas Fee</span> <span data-testid="gas-fee">{gas === undefined ? "Estimating…" : gas == null ? "—" : `${Number(gas).toFixed(6)} ${nativeCoin()}`}</span></div>
      <small className="muted">Gas fees can change constantly.</small>
      {error && <ErrorText testId="nft-error">{error}</ErrorText>}
      {locked ? (
        <button className="primary" onClick={() => open("ConnectWallet")}>Unlock Wallet</button>
      ) : (
        <button className="primary" disabled={busy || disabled} onClick={onConfirm}>{busy ? "Processing..." : label}</button>
      )}
    </Modal>
  );
}

/** Runs a dialog's action with the shared busy, error and locked handling. */
function useRunner() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [locked, setLocked] = useState(false);
  const run = async (fn: () => Promise<void>, fallback: string) => {
    setError(null);
    if (await walletLocked()) {
      setLocked(true);
      setError(LOCKED_TEXT);
      return;
    }
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      const t = errorText(e);
      if (/locked/i.test(t)) (setLocked(true), setError(LOCKED_TEXT));
      else setError(t || fallback);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, locked, run };
}

function ItemHead({ image, collection, name }: { image?: string; collection?: string; name?: string }) {
  return (
    <div className="row">
      {image && <img src={image} width={64} height={64} alt="" style={{ objectFit: "cover", borderRadius: 8 }} />}
      <div className="col" style={{ gap: 0 }}><small className="muted">{collection}</small><strong>{name}</strong></div>
    </div>
  );
}

/** Whole-token amount input with plus/minus by the bid step table and the cap message. */
function AmountInput({ value, onChange, label }: { value: number; onChange(v: number): void; label: string }) {
  const [capped, setCapped] = useState(false);
  return (
    <div className="col">
      <label className="col">{label}
        <div className="row" style={{ flexWrap: "nowrap" }}>
          <button type="button" aria-label="Decrease" onClick={() => (setCapped(false), onChange(stepDown(value)))}>−</button>
          <input aria-label={label} inputMode="numeric" value={String(value)} onChange={(e) => { const r = parsePriceInput(e.target.value); setCapped(r.capped); onChange(r.value); }} />
          <button type="button" aria-label="Increase" onClick={() => { const r = parsePriceInput(String(stepUp(value))); setCapped(r.capped); onChange(r.value); }}>+</button>
          <span>ORMIX</span>
        </div>
      </label>
      {capped && <ErrorText as="small">{CAP_MESSAGE}</ErrorText>}
    </div>
  );
}

export function NFTBidDialog({ params }: { params: ModalParams }) {
  const a = params.nft;
  const from = params.userWallet as string;
  const highest = fromBaseUnits(a.highestBid);
  const starting = fromBaseUnits(a.startingBid);
  const [price, setPrice] = useState(Math.ceil(starting));
  const [step, setStep] = useState<"approve" | "bid">("approve");
  const [done, setDone] = useState(false);
  const r = useRunner();
  const ok = bidAccepted(price, highest, starting);
  const gas = useGas(ok ? () => (step === "approve" ? approveTokenRequest(from, config.nftAuctionAddress, toUnits(price)) : bidRequest(a.auctionIdx, toUnits(price), from)) : null, [price, step]);
  const confirm = () =>
    r.run(async () => {
      if (step === "approve") {
        await sendAndWait(await approveTokenRequest(from, config.nftAuctionAddress, toUnits(price)), "WalletApproval", "Approval failed").catch((e) => {
          throw new Error(errorText(e) || "Approval failed");
        });
        setStep("bid");
        return;
      }
      await sendAndWait(await bidRequest(a.auctionIdx, toUnits(price), from), "WalletConfirmation", "Bid failed", 5000);
      setDone(true);
    }, step === "approve" ? "Approval failed" : "Bid failed");
  return (
    <NftFrame title="Place Bid" label={step === "approve" ? "Approve Transaction" : "Confirm Bid"} gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Bid Placed!" } : null} disabled={!ok} onConfirm={() => void confirm()}>
      <ItemHead image={a.nft?.image} collection={a.collection?.name} name={a.nft?.name} />
      <AmountInput label="Bid price" value={price} onChange={setPrice} />
      {!ok && <ErrorText as="small" testId="bid-too-low">Bid must be higher than {minAcceptedBid(highest, starting)} ORMIX</ErrorText>}
      <small className="muted">You need to pay a gas fee for the transaction that occurs when you place a bid. The gas fee can fluctuate in real-time.</small>
      <small className="muted">At the end of the auction, the bid with the highest amount will be the winning bid.</small>
    </NftFrame>
  );
}

export function NFTSaleCancelDialog({ params }: { params: ModalParams }) {
  const a = params.nft;
  const from = params.userWallet as string;
  const [done, setDone] = useState(false);
  const r = useRunner();
  const gas = useGas(() => cancelSaleRequest(a.auctionIdx, from), []);
  return (
    <NftFrame title="Cancel Auction" label="Confirm Cancellation" gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Auction Cancelled!" } : null}
      onConfirm={() => void r.run(async () => (await sendAndWait(await cancelSaleRequest(a.auctionIdx, from), "WalletConfirmation", "Auction cancellation failed"), setDone(true)), "Auction cancellation failed")}>
      <ItemHead image={a.nft?.image} collection={a.collection?.name} name={a.nft?.name} />
      <p>You are about to cancel the auction for this item.</p>
    </NftFrame>
  );
}

export function NFTClaimSuccessBidDialog({ params }: { params: ModalParams }) {
  const nft = params.claimType !== "token";
  const from = params.userWallet as string;
  const [done, setDone] = useState(false);
  const r = useRunner();
  const build = () => (nft ? withdrawNftRequest(params.auctionIdx, from) : withdrawTokenRequest(params.auctionIdx, from));
  const gas = useGas(build, []);
  return (
    <NftFrame title={nft ? "Claim NFT" : "Reclaim Tokens"} label={nft ? "Confirm Claim" : "Confirm Reclaim"} gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: nft ? "NFT Claimed!" : "Tokens Reclaimed!" } : null}
      onConfirm={() => void r.run(async () => (await sendAndWait(await build(), "WalletConfirmation", "Withdraw bid failed"), setDone(true)), "Withdraw bid failed")}>
      <ItemHead image={params.image} collection={params.collectionName} name={params.name} />
      <p>{nft ? "You are the highest bidder. Claim your NFT now." : "The auction has ended. Reclaim your tokens now."}</p>
    </NftFrame>
  );
}

export function NFTWithdrawBidDialog({ params }: { params: ModalParams }) {
  const from = params.userWallet as string;
  const [done, setDone] = useState(false);
  const r = useRunner();
  const build = () => cancelBidRequest(params.auctionIdx, params.bidIdx, from);
  const gas = useGas(build, []);
  return (
    <NftFrame title="Withdraw Bid" label="Confirm Withdrawal" gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Bid Withdrawn!" } : null}
      onConfirm={() => void r.run(async () => (await sendAndWait(await build(), "WalletConfirmation", "Withdraw bid failed"), setDone(true)), "Withdraw bid failed")}>
      <ItemHead image={params.image} collection={params.collectionName} name={params.name} />
      <div className="row"><span className="muted">Bid Amount</span> {params.amount} ORMIX</div>
      <p>You are about to withdraw your bid for this item.</p>
    </NftFrame>
  );
}

export function NFTSalePostDialog({ params }: { params: ModalParams }) {
  const n = params.nft;
  const from = (params.userWallet as string) ?? n?.owner;
  const [price, setPrice] = useState(0);
  const [approved, setApproved] = useState<boolean | null>(null);
  const [done, setDone] = useState(false);
  const r = useRunner();
  useEffect(() => void isApprovedForAll(params.nftCA, from).then(setApproved, () => setApproved(false)), []); // eslint-disable-line react-hooks/exhaustive-deps
  const gas = useGas(approved === false ? () => approveCollectionRequest(from, config.nftAuctionAddress, params.nftCA) : null, [approved]);
  const confirm = () =>
    r.run(async () => {
      if (!approved) {
        await sendAndWait(await approveCollectionRequest(from, config.nftAuctionAddress, params.nftCA), "WalletApproval", "Approval failed");
        setApproved(true);
        return;
      }
      await sendAndWait(await registerAuctionRequest(from, params.nftCA, params.tokenId, toUnits(price)), "WalletConfirmation", "Confirmation failed", 5000);
      setDone(true);
    }, approved ? "Confirmation failed" : "Approval failed");
  return (
    <NftFrame title="Sell NFT" label={approved ? "Confirm Transaction" : "Approve Transaction"} gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Listing Submitted!", listing: true } : null} disabled={approved == null || price <= 0} ready={approved !== null} onConfirm={() => void confirm()}>
      <ItemHead image={n?.image} collection={typeof n?.collection === "string" ? n.collection : n?.collection?.name} name={n?.name} />
      <div className="row"><span className="muted">Recent Price</span> {fromBaseUnits(n?.lastPrice)} ORMIX</div>
      <AmountInput label="Sale price" value={price} onChange={setPrice} />
      <small className="muted">The auction starts once the listing is approved and runs for three days. A new highest bid within the last three hours extends it by three hours. The seller pays the transaction and gas fees.</small>
    </NftFrame>
  );
}

export function NFTTransferDialog({ params }: { params: ModalParams }) {
  const n = params.nft;
  const from = params.userWallet as string;
  const [to, setTo] = useState("");
  const [done, setDone] = useState(false);
  const r = useRunner();
  const valid = isValidAddress(to);
  return (
    <NftFrame title="Transfer NFT" label="Confirm Transfer" gas={null} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Transfer Submitted!" } : null} disabled={!valid}
      onConfirm={() => void r.run(async () => (await sendAndWait(await transferNftRequest(from, to, params.nftCA, params.tokenId), "WalletConfirmation", "Transfer failed"), setDone(true)), "Transfer failed")}>
      <ItemHead image={n?.image} name={n?.name} />
      <label className="col">Recipient Address<input aria-label="Recipient Address" placeholder="0x..." value={to} onChange={(e) => setTo(e.target.value.trim())} /></label>
    </NftFrame>
  );
}

export function NFTSwitchPlayDialog({ params }: { params: ModalParams }) {
  const n = params.nft;
  const from = params.userWallet as string;
  const register = params.type === "register";
  const game = n?.attributes?.find((a: { trait_type: string }) => a.trait_type === "GAME")?.value ?? "Game";
  const [approved, setApproved] = useState<boolean | null>(register ? null : true);
  const [done, setDone] = useState(false);
  const r = useRunner();
  useEffect(() => void (register && isApprovedForAll(params.nftCA, from, config.playSwitchAddress).then(setApproved, () => setApproved(false))), []); // eslint-disable-line react-hooks/exhaustive-deps
  const gas = useGas(approved == null ? null : () => (approved ? playSwitchRequest(params.nftCA, params.tokenId, from, params.type) : approvePlaySwitchRequest(params.nftCA, from)), [approved]);
  const confirm = () =>
    r.run(async () => {
      if (!approved) {
        await sendAndWait(await approvePlaySwitchRequest(params.nftCA, from), "WalletApproval", "Approval failed");
        setApproved(true);
        return;
      }
      await sendAndWait(await playSwitchRequest(params.nftCA, params.tokenId, from, params.type), "WalletConfirmation", "Transaction failed");
      setDone(true);
    }, approved ? "Transaction failed" : "Approval failed");
  return (
    <NftFrame title={register ? "Use item in Game" : "Unregister"} label={approved ? "Confirm Transaction" : "Approve Transaction"} gas={gas} busy={r.busy} error={r.error} locked={r.locked} done={done ? { title: "Transaction Submitted!" } : null} disabled={approved == null} ready={approved !== null} onConfirm={() => void confirm()}>
      <ItemHead image={n?.image} name={n?.name} />
      <div className="row"><strong>Transfer Route</strong> {register ? `Ormix Wallet → ${game}` : `${game} → Ormix Wallet`}</div>
      <small className="muted">A registered NFT leaves your wallet for the game and cannot be sold or transferred until it returns.</small>
    </NftFrame>
  );
}
