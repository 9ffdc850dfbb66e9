// The developer overview: the figures of the developer's games.
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useQuery } from "../../../shared/backend/react";
import { id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { formatPlayTime } from "../../../shared/lib/format";
import { Spinner } from "../../../shared/components/ui";
import { GAME_STATUS } from "../components/common";

const usd = (c: number) => `$${(c / 100).toFixed(2)}`;

interface DevStats {
  summary: { totalRevenue: number; totalSales: number; totalDownloads: number; totalWishlists: number; playtime: number };
  statusCounts: { approved: number; pending_review: number; draft: number; rejected: number };
  games: GameStats[];
}
interface GameStats { gameId: string; title: string; thumbnailUrl?: string; status: string; price: number; revenue: number; purchases?: number; downloads?: number; wishlists?: number; playtimeSeconds?: number }
const DevStats = record<DevStats>({
  summary: record({ totalRevenue: num, totalSales: num, totalDownloads: num, totalWishlists: num, playtime: num }),
  statusCounts: record({ approved: num, pending_review: num, draft: num, rejected: num }),
  games: list(record<GameStats>({
    gameId: id, title: text, thumbnailUrl: opt(text), status: text, price: num, revenue: num, purchases: opt(num), downloads: opt(num), wishlists: opt(num), playtimeSeconds: opt(num),
  })),
});

export function DeveloperOverview() {
  const s = useQuery("developerAnalytics.getDeveloperStats", {}, DevStats);
  if (s === undefined) return <Spinner />;
  if (!s) return <p className="muted">You haven't created any games yet.</p>;
  const games = [...s.games].sort((a, b) => b.revenue - a.revenue);
  return (
    <div className="col">
      <div className="grid">
        <div className="card col"><small>Revenue</small><strong>{usd(s.summary.totalRevenue)}</strong><small>{s.summary.totalSales} {s.summary.totalSales === 1 ? "sale" : "sales"}</small></div>
        <div className="card col"><small>Downloads</small><strong>{s.summary.totalDownloads}</strong><small>free game claims</small></div>
        <div className="card col"><small>Wishlists</small><strong>{s.summary.totalWishlists}</strong></div>
        <div className="card col"><small>Total Playtime</small><strong>{formatPlayTime(s.summary.playtime)}</strong></div>
      </div>
      <div className="row">
        <span className="badge">Live {s.statusCounts.approved}</span><span className="badge">In Review {s.statusCounts.pending_review}</span>
        <span className="badge">Draft {s.statusCounts.draft}</span><span className="badge">Rejected {s.statusCounts.rejected}</span>
        <Link className="badge" to="/developer/add">+ New Game</Link>
      </div>
      {games.length === 0 ? (
        <div className="card col center"><p>You haven't created any games yet.</p><Link to="/developer/add" className="badge">Create your first game</Link></div>
      ) : (
        <>
          <h2>Per-game analytics</h2>
          <table>
            <thead><tr><th>Game</th><th>Status</th><th>Revenue</th><th>Sales</th><th>Downloads</th><th>Wishlist</th><th>Playtime</th></tr></thead>
            <tbody>{games.map((g) => (
              <tr key={g.gameId}><td className="row"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /> {g.title}</td><td>{GAME_STATUS[g.status] ?? g.status}</td><td>{g.price === 0 ? "Free" : usd(g.revenue)}</td><td>{g.purchases}</td><td>{g.downloads}</td><td>{g.wishlists}</td><td>{g.playtimeSeconds ? formatPlayTime(g.playtimeSeconds) : "—"}</td></tr>
            ))}</tbody>
          </table>
          {s.statusCounts.approved > 0 && <small className="muted">Revenue sorted highest first. Counts are all-time.</small>}
        </>
      )}
    </div>
  );
}
