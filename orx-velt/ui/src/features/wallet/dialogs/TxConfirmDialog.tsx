// The confirmation of a transaction with its fees.
import { useState } from "react";
import { errorText } from "../../../shared/native/bridge";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Modal, Spinner } from "../../../shared/components/ui";
import { rpc, signType2 } from "../evm";
import { weiToCoins } from "../fees";
import { nativeCoin } from "./SendTokenDialog";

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
      {state === "error" && <ErrorText>{err}</ErrorText>}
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
