// The add-ons, filtered by state.
import { useState } from "react";
import { Link } from "react-router-dom";
import { usePaginatedQuery } from "../../../shared/backend/react";
import { formatPrice } from "../../../shared/lib/format";
import { Spinner } from "../../../shared/components/ui";
import { AdminDlc } from "../components/common";

const DLC_FILTERS: [string, string][] = [["all", "All"], ["pending_review", "Pending review"], ["approved", "Approved"], ["rejected", "Rejected"], ["draft", "Draft"]];

export function AdminDlcList() {
  const [status, setStatus] = useState("pending_review");
  const q = usePaginatedQuery("dlc.adminListDlc", status === "all" ? {} : { status }, 20, AdminDlc);
  return (
    <div className="col">
      <h1>Add-ons (DLC)</h1>
      <p className="muted">Review DLC submitted by developers. Each add-on has its own approval, independent of its base game.</p>
      <div className="row">{DLC_FILTERS.map(([v, l]) => <button key={v} aria-pressed={status === v} className={status === v ? "primary" : ""} onClick={() => setStatus(v)}>{l}</button>)}</div>
      <table>
        <thead><tr><th>Add-on</th><th>Game</th><th>Price</th><th>Status</th><th>Actions</th></tr></thead>
        <tbody>{q.status === "LoadingFirstPage" ? <tr><td colSpan={5}><Spinner /></td></tr> : q.results.length === 0 ? (
          <tr><td colSpan={5}>No {status === "all" ? "" : `${status.replace(/_/g, " ")} `}add-ons.</td></tr>
        ) : q.results.map((d) => (
          <tr key={d._id}><td>{d.title}</td><td>{d.gameTitle}</td><td>{formatPrice(d.price)}</td><td>{d.status}</td><td><Link to={`/dashboard/dlc/${d._id}`}>Review →</Link></td></tr>
        ))}</tbody>
      </table>
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}
