// The review of one refund request: the purchase, the reason, approve or
// reject.
import { useState } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { formatPlayTime } from "../../../shared/lib/format";
import { Refund, money } from "../components/common";
import { ErrorText } from "../../../shared/components/ui";

const REVIEW_REASON: Record<string, string> = { accidental_purchase: "Accidental purchase", technical_issues: "Doesn't work / technical issues", not_as_expected: "Not what they expected", found_better_price: "Found a better price", other: "Other" };

export function AdminRefundReview() {
  const { refundId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const r = useQuery("refunds.getRefundRequest", { refundRequestId: refundId }, Refund);
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  if (r === undefined) return <p>Loading…</p>;
  if (!r) return <p>Refund request not found.</p>;
  const run = async (fn: string, args: Record<string, unknown>) => {
    setBusy(true);
    setErr(null);
    try {
      await client.mutation(fn, { refundRequestId: refundId, ...args });
      nav("/dashboard/refunds");
    } catch (e) {
      setErr(failureText(e, "Action failed"));
    } finally {
      setBusy(false);
    }
  };
  const p = r.payment;
  return (
    <div className="col">
      <Link to="/dashboard/refunds">← Refund requests</Link>
      <h1>{r.gameName}</h1>
      <p>Requested by {r.requesterNickname} ({r.requesterEmail}) on {r.requestedAt ? new Date(r.requestedAt).toLocaleString() : "—"}</p>
      <p><strong>Reason</strong> {REVIEW_REASON[r.reason ?? ""] ?? r.reason}{r.reasonDetail ? ` — ${r.reasonDetail}` : ""}</p>
      <h2>Purchase</h2>
      <table><tbody>
        <tr><td>Purchased</td><td>{r.purchasedAt ? new Date(r.purchasedAt).toLocaleString() : "—"}</td></tr>
        <tr><td>Playtime at request</td><td>{formatPlayTime(r.playtimeSecondsAtRequest ?? 0)}</td></tr>
        <tr><td>Paid</td><td>{p?.amount === undefined ? "—" : p.currency === "ormix" ? `${p.amount} ORMIX` : money(p.amount)}</td></tr>
        <tr><td>Payment method</td><td>{p?.method ?? "—"}</td></tr>
        <tr><td>Tx hash</td><td>{p?.txHash ?? "—"}</td></tr>
        <tr><td>Gateway transaction</td><td>{p?.gatewayTransactionId ?? "—"}</td></tr>
      </tbody></table>
      {r.reviewedAt && <p>Reviewed by {r.reviewerNickname ?? "an admin"} on {new Date(r.reviewedAt).toLocaleString()}{r.adminNote ? <> · Note: {r.adminNote}</> : null}</p>}
      {r.status === "pending" && (
        <div className="col">
          <p>The game has already been locked (not installable/playable) since this request was submitted. Rejecting restores the user's access immediately.</p>
          <textarea aria-label="Admin note" placeholder="Optional note (shown to the user if rejected)…" value={note} onChange={(e) => setNote(e.target.value)} />
          <div className="row">
            <button className="primary" disabled={busy} onClick={() => void run("refunds.reviewRefundRequest", { decision: "approved", ...(note.trim() ? { adminNote: note.trim() } : {}) })}>{busy ? "Working…" : "Approve"}</button>
            <button disabled={busy} onClick={() => void run("refunds.reviewRefundRequest", { decision: "rejected", ...(note.trim() ? { adminNote: note.trim() } : {}) })}>{busy ? "Working…" : "Reject"}</button>
          </div>
        </div>
      )}
      {r.status === "approved" && (
        <div className="col">
          <p>Approved — the game is already locked. Once the refund payment has actually been processed manually, mark it refunded to close out this request.</p>
          <button className="primary" disabled={busy} onClick={() => void run("refunds.markRefundCompleted", {})}>{busy ? "Working…" : "Mark Refunded"}</button>
        </div>
      )}
      {err && <ErrorText>{err}</ErrorText>}
    </div>
  );
}
