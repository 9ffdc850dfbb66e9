// The administration overview: the figures and the review queue.
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { Spinner } from "../../../shared/components/ui";
import { money } from "../components/common";

interface Stats { games: { approved: number; total: number; pending_review: number; draft: number; rejected: number }; revenue: { total: number; sales: number }; users: { total: number; developers: number } }

interface QueueGame { _id: string; title: string; developer?: string; thumbnailUrl?: string; _creationTime: number }

export function AdminOverview() {
  const s = useQuery<Stats>("adminAnalytics.getAdminStats", {});
  const q = usePaginatedQuery<QueueGame>("games.listPendingReview", {}, 20);
  return (
    <div className="col">
      <h1>Admin Dashboard</h1>
      <p className="muted">Platform administration and management</p>
      <div className="grid">
        {!s ? Array.from({ length: 4 }, (_, i) => <div key={i} className="skeleton" style={{ height: 90 }} />) : (
          <>
            <div className="card col"><small>Live games</small><strong>{s.games.approved}</strong><small>{s.games.total} total</small></div>
            <div className="card col"><small>Total revenue</small><strong>{money(s.revenue.total)}</strong><small>{s.revenue.sales} sales</small></div>
            <div className="card col"><small>Users</small><strong>{s.users.total}</strong></div>
            <div className="card col"><small>Developers</small><strong>{s.users.developers}</strong></div>
          </>
        )}
      </div>
      {s && <div className="row"><span className="badge">In review {s.games.pending_review}</span><span className="badge">Draft {s.games.draft}</span><span className="badge">Rejected {s.games.rejected}</span></div>}
      <h2>Review queue ({q.results.length}{q.status === "CanLoadMore" ? "+" : ""})</h2>
      {q.status === "LoadingFirstPage" ? <Spinner /> : q.results.length === 0 ? <p>No games awaiting review. 🎉</p> : q.results.map((g) => (
        <div key={g._id} className="row card"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /><strong>{g.title}</strong><span className="muted">{g.developer}</span><Link to={`/dashboard/review/${g._id}`}>Review →</Link></div>
      ))}
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}
