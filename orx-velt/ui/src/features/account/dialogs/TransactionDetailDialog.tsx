// One purchase's details with its refund request: the reasons, the
// eligibility and the request's state.
import { useState } from "react";
import { assetUrl, config } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { bool, id, nullable, num, opt, record, text } from "../../../shared/backend/answers";
import { formatPlayTime, shortAddress } from "../../../shared/lib/format";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Modal, Spinner } from "../../../shared/components/ui";
import { usd } from "../components/usd";

interface PurchaseDetail {
  gameName: string; orderId: string; thumbnailUrl?: string; purchasedAt: number; platform: string | null; pricePaid: number; playtimeSeconds?: number;
  payment?: { method: string; status?: string; txHash?: string; gatewayReceiptUrl?: string };
  eligible?: boolean; ineligibleReason?: string; existingRequest?: { status: string; adminNote?: string };
}
const PurchaseDetail = record<PurchaseDetail>({
  gameName: text, orderId: id, thumbnailUrl: opt(text), purchasedAt: num, platform: nullable(text), pricePaid: num, playtimeSeconds: opt(num),
  payment: opt(record({ method: text, status: opt(text), txHash: opt(text), gatewayReceiptUrl: opt(text) })),
  eligible: opt(bool), ineligibleReason: opt(text), existingRequest: opt(record({ status: text, adminNote: opt(text) })),
});

export const REFUND_REASONS: [string, string][] = [["accidental_purchase", "Accidental purchase"], ["technical_issues", "Doesn't work / technical issues"], ["not_as_expected", "Not what I expected"], ["found_better_price", "Found a better price"], ["other", "Other"]];

const METHOD_LABEL: Record<string, string> = { ormix: "ORMIX", card: "Card", payco: "Payco", kakao: "KakaoPay", alipay: "Alipay", wechat: "WeChat Pay" };

const REQUEST_STATUS: Record<string, string> = { pending: "Refund requested — pending review", approved: "Refund approved — processing", rejected: "Refund request rejected", completed: "Refund completed" };

const INELIGIBLE: Record<string, string> = {
  consumable: "This item is not eligible for a refund.",
  too_much_playtime: "This purchase isn't eligible for a refund because it's been played for more than 2 hours.",
  already_requested: "A refund request already exists for this purchase.",
};

export function TransactionDetailDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const d = useQuery("refunds.getPurchaseDetail", { purchaseId: params.purchaseId }, PurchaseDetail);
  const [step, setStep] = useState<"idle" | "reason" | "confirm" | "submitting" | "submitted">("idle");
  const [reason, setReason] = useState("accidental_purchase");
  const [detail, setDetail] = useState("");
  const [err, setErr] = useState<string | null>(null);
  if (d === undefined) return null;
  if (d === null) return <Modal label="Purchase detail"><p>Purchase not found.</p></Modal>;
  const submit = async () => {
    setStep("submitting");
    setErr(null);
    try {
      await client.mutation("refunds.requestRefund", { purchaseId: params.purchaseId, reason, ...(reason === "other" ? { reasonDetail: detail.trim() } : {}) });
      setStep("submitted");
    } catch (e) {
      setErr((e as Error).message || "Failed to submit refund request.");
      setStep("confirm");
    }
  };
  const request = step === "submitted" ? { status: "pending" } : d.existingRequest;
  return (
    <Modal label="Purchase detail" locked={step === "submitting"}>
      <div className="row">
        <img className="cover" style={{ width: 64 }} src={assetUrl(d.thumbnailUrl)} alt="" />
        <div className="col" style={{ gap: 0 }}><strong>{d.gameName}</strong><small className="muted">Order ID: {d.orderId}</small></div>
      </div>
      <table>
        <tbody>
          <tr><td>Purchased</td><td>{new Date(d.purchasedAt).toLocaleString()}</td></tr>
          <tr><td>Platform</td><td>{d.platform === "windows" ? "Windows" : d.platform === "macos" ? "macOS" : "All platforms"}</td></tr>
          <tr><td>Price paid</td><td>{usd(d.pricePaid)}</td></tr>
          <tr><td>Playtime</td><td>{formatPlayTime(d.playtimeSeconds ?? 0)}</td></tr>
          {d.payment && (
            <>
              <tr><td>Payment method</td><td>{METHOD_LABEL[d.payment.method] ?? d.payment.method}</td></tr>
              <tr><td>Payment status</td><td>{d.payment.status}</td></tr>
              <tr>
                <td>Receipt</td>
                <td>
                  {d.payment.txHash ? (
                    <a href={`${config.blockExplorerUrl}/tx/${d.payment.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(d.payment.txHash)}</a>
                  ) : d.payment.gatewayReceiptUrl ? (
                    <a href={d.payment.gatewayReceiptUrl} target="_blank" rel="noopener noreferrer">View receipt</a>
                  ) : "—"}
                </td>
              </tr>
            </>
          )}
        </tbody>
      </table>
      {d.ineligibleReason === "free_purchase" ? null : request ? (
        <div className="col">
          <span className="badge">{REQUEST_STATUS[request.status] ?? request.status}</span>
          {request.status === "rejected" && "adminNote" in request && request.adminNote && <p>Reason: {request.adminNote}</p>}
          {step === "submitted" && (
            <div className="col">
              <strong>Refund requested</strong>
              <p>We'll review your request and follow up by email.</p>
              <button className="primary" onClick={close}>Done</button>
            </div>
          )}
        </div>
      ) : d.eligible ? (
        step === "idle" ? (
          <button onClick={() => setStep("reason")}>Request a Refund</button>
        ) : step === "reason" ? (
          <div className="col">
            <label className="col">Why are you requesting a refund?
              <select aria-label="Refund reason" value={reason} onChange={(e) => setReason(e.target.value)}>
                {REFUND_REASONS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select>
            </label>
            {reason === "other" && <textarea rows={3} placeholder="Tell us more…" value={detail} onChange={(e) => setDetail(e.target.value)} />}
            <div className="row">
              <button onClick={() => setStep("idle")}>Cancel</button>
              <button className="primary" disabled={reason === "other" && !detail.trim()} onClick={() => setStep("confirm")}>Continue</button>
            </div>
          </div>
        ) : step === "confirm" ? (
          <div className="col">
            <p>This will submit a refund request for this purchase. This cannot be undone once submitted. Continue?</p>
            {err && <ErrorText>{err}</ErrorText>}
            <div className="row">
              <button onClick={() => setStep("reason")}>Back</button>
              <button className="primary" onClick={() => void submit()}>Confirm Refund Request</button>
            </div>
          </div>
        ) : (
          <Spinner />
        )
      ) : (
        <p className="muted">{INELIGIBLE[d.ineligibleReason ?? ""] ?? "This purchase is no longer eligible for a refund — the 14-day refund window has closed."}</p>
      )}
    </Modal>
  );
}
