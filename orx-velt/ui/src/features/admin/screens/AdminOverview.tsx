// The administration overview: the figures and the review queue.
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { Spinner } from "../../../shared/components/ui";
import { id, num, opt, record, text } from "../../../shared/backend/answers";
import { money } from "../components/common";
import { figure } from "../../../shared/lib/format";

/** The platform's figures; a figure the backend does not give shows as "—". */
interface Stats {
  games?: { approved?: number; total?: number; pending_review?: number; draft?: number; rejected?: number };
  revenue?: { total?: number; sales?: number };
  users?: { total?: number; developers?: number };
}
const Stats = record<Stats>({
  games: opt(record({ approved: opt(num), total: opt(num), pending_review: opt(num), draft: opt(num), rejected: opt(num) })),
  revenue: opt(record({ total: opt(num), sales: opt(num) })),
  users: opt(record({ total: opt(num), developers: opt(num) })),
});

interface QueueGame { _id: string; title: string; developer?: string; thumbnailUrl?: string; _creationTime?: number }
const QueueGame = record<QueueGame>({ _id: id, title: text, developer: opt(text), thumbnailUrl: opt(text), _creationTime: opt(num) });

export function AdminOverview() {
  // null: no figures to show (the cards say "—").
  const answer = useQuery("adminAnalytics.getAdminStats", {}, Stats);
  const s = answer === null ? {} : answer;
  const q = usePaginatedQuery("games.listPendingReview", {}, 20, QueueGame);
  return (
    <div className="col">
      <h1>Admin Dashboard</h1>
      <p className="muted">Platform administration and management</p>
      <div className="grid">
        {!s ? Array.from({ length: 4 }, (_, i) => <div key={i} className="skeleton" style={{ height: 90 }} />) : (
          <>
            <div className="card col"><small>Live games</small><strong>{figure(s.games?.approved)}</strong><small>{figure(s.games?.total)} total</small></div>
            <div className="card col"><small>Total revenue</small><strong>{money(s.revenue?.total)}</strong><small>{figure(s.revenue?.sales)} sales</small></div>
            <div className="card col"><small>Users</small><strong>{figure(s.users?.total)}</strong></div>
            <div className="card col"><small>Developers</small><strong>{figure(s.users?.developers)}</strong></div>
          </>
        )}
      </div>
      {s && <div className="row"><span className="badge">In review {figure(s.games?.pending_review)}</span><span className="badge">Draft {figure(s.games?.draft)}</span><span className="badge">Rejected {figure(s.games?.rejected)}</span></div>}
      <h2>Review queue ({q.results.length}{q.status === "CanLoadMore" ? "+" : ""})</h2>
      {q.status === "LoadingFirstPage" ? <Spinner /> : q.results.length === 0 ? <p>No games awaiting review. 🎉</p> : q.results.map((g) => (
        <div key={g._id} className="row card"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /><strong>{g.title}</strong><span className="muted">{g.developer}</span><Link to={`/dashboard/review/${g._id}`}>Review →</Link></div>
      ))}
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}
