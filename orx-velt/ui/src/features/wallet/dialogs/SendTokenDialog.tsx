// The sending of POL or ORMIX to an address.
import { useEffect, useState } from "react";
import { chain, config } from "../../../shared/config";
import { useAuthStore } from "../../auth/store";
import { errorText, isDesktop } from "../../../shared/native/bridge";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { ErrorText, Modal, Spinner } from "../../../shared/components/ui";
import { erc20, estimateGas, getFeeData, getNonce, isValidAddress, sendExtensionMessage, tokenDecimals, tokenTransferRequest, toBaseUnits, balances } from "../evm";
import { FALLBACK_GAS_PRICE, MIN_PRIORITY_FEE, weiToCoins } from "../fees";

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
    // The keys typed while it opened wait for the balance (MAX and the amount's check use it).
    <Modal locked={state === "sending"} label="Send Token" ready={!from || bal !== null}>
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
      {to && !validTo && <ErrorText as="span">Invalid address</ErrorText>}
      <label>Amount</label>
      <div className="row">
        <input aria-label="Amount" type="number" placeholder="0.00" value={amount} onChange={(e) => (setAmount(e.target.value), edit())} />
        <button onClick={max}>MAX</button>
      </div>
      {amt > balance && <ErrorText as="span">Insufficient balance</ErrorText>}
      <div className="row">
        <span className="muted">Estimated fee</span>
        {estimate === "busy" ? <Spinner /> : estimate ? `~${estimate.fee} ${nativeCoin()} · ${estimate.gwei} gwei` : "—"}
      </div>
      {state === "error" && <ErrorText>{err}</ErrorText>}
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
