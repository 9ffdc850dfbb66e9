// The refund requests, filtered by state.
import { useState } from "react";
import { Link } from "react-router-dom";
import { usePaginatedQuery } from "../../../shared/backend/react";
import { formatPlayTime } from "../../../shared/lib/format";
import { Spinner } from "../../../shared/components/ui";
import { Refund, shortUs } from "../components/common";

const LIST_REASON: Record<string, string> = { accidental_purchase: "Accidental purchase", technical_issues: "Doesn't work", not_as_expected: "Not as expected", found_better_price: "Better price found", other: "Other" };

const REFUND_FILTERS: [string, string][] = [["all", "All"], ["pending", "Pending"], ["approved", "Approved"], ["rejected", "Rejected"], ["completed", "Completed"]];

export function AdminRefunds() {
  const [status, setStatus] = useState("all");
  const q = usePaginatedQuery("refunds.listRefundRequests", status === "all" ? {} : { status }, 20, Refund);
  return (
    <div className="col">
      <h1>Refund requests</h1>
      <p className="muted">Review purchase refund requests. Approving doesn't move any money — mark it refunded once the payout has actually been processed, which revokes the game from the user's library.</p>
      <div className="row">{REFUND_FILTERS.map(([v, l]) => <button key={v} aria-pressed={status === v} className={status === v ? "primary" : ""} onClick={() => setStatus(v)}>{l}</button>)}</div>
      <table>
        <thead><tr><th>Requested</th><th>User</th><th>Game</th><th>Reason</th><th>Playtime</th><th>Status</th><th>Actions</th></tr></thead>
        <tbody>{q.status === "LoadingFirstPage" ? <tr><td colSpan={7}><Spinner /></td></tr> : q.results.length === 0 ? (
          <tr><td colSpan={7}>No {status === "all" ? "" : `${REFUND_FILTERS.find((f) => f[0] === status)?.[1].toLowerCase()} `}refund requests.</td></tr>
        ) : q.results.map((r) => (
          <tr key={r.refundRequestId}><td>{shortUs(r.requestedAt)}</td><td>{r.requesterNickname}</td><td>{r.gameName}</td><td>{LIST_REASON[r.reason ?? ""] ?? r.reason}</td><td>{formatPlayTime(r.playtimeSecondsAtRequest ?? 0)}</td><td>{r.status}</td><td><Link to={`/dashboard/refunds/${r.refundRequestId}`}>Review →</Link></td></tr>
        ))}</tbody>
      </table>
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}
