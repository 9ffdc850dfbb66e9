// The developer's own games, a page at a time, each with its official club.
import { useState } from "react";
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { formatPrice } from "../../../shared/lib/format";
import { Spinner } from "../../../shared/components/ui";
import { PlatformIcons } from "../../games/components/games";
import { PageButtons, useCursorPages } from "../../../shared/components/cursorPages";
import { DevGame, GAME_STATUS, shortUs } from "../components/common";
import { CreateClubDialog } from "../dialogs/CreateClubDialog";

export function DeveloperGames() {
  const { data, page, pages, setPage } = useCursorPages("games.getMyGamesPaginated", {}, DevGame);
  const [clubFor, setClubFor] = useState<DevGame | null>(null);
  return (
    <div className="col">
      <h2>Games</h2>
      <p className="muted">Add and manage your game listings</p>
      <Link className="badge" to="/developer/add">+ New Game</Link>
      {data === undefined ? <Spinner /> : data.page.length === 0 ? (
        <div className="card col center"><strong>No games yet</strong><span className="muted">Start by creating your first game listing.</span></div>
      ) : (
        <table>
          <thead><tr><th>Game</th><th>Platforms</th><th>Price</th><th>Status</th><th>Readiness</th><th>Created</th><th>Club</th></tr></thead>
          <tbody>{data.page.map((g) => {
            const disc = g.originalPrice && g.originalPrice > g.price ? Math.round((1 - g.price / g.originalPrice) * 100) : 0;
            const miss = g.missing;
            const genres = g.genres;
            return (
              <tr key={g._id}>
                <td><Link to={`/developer/games/${g._id}`} className="row"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /><span className="col" style={{ gap: 0 }}><strong>{g.title}</strong><small className="muted">{genres.slice(0, 2).join(", ")}{genres.length > 2 ? ` +${genres.length - 2}` : ""}</small></span></Link></td>
                <td><PlatformIcons platforms={g.platforms} /></td>
                <td>{formatPrice(g.price)}{disc > 0 && <small> {disc}% off <span className="strike">{formatPrice(g.originalPrice!)}</span></small>}</td>
                <td><span className="badge">{GAME_STATUS[g.status] ?? g.status}</span></td>
                <td>{(g.status === "draft" || g.status === "rejected") && miss.length > 0 ? `Missing: ${miss.slice(0, 2).join(", ")}${miss.length > 2 ? ` +${miss.length - 2}` : ""}` : ""}</td>
                <td>{shortUs(g._creationTime)}</td>
                <td>{g.status === "approved" && (g.communityId ? <Link to={`/games/${g.slug}/community`}>View club</Link> : <button onClick={() => setClubFor(g)}>Create official club</button>)}</td>
              </tr>
            );
          })}</tbody>
        </table>
      )}
      <PageButtons page={page} pages={pages} setPage={setPage} />
      {clubFor && <CreateClubDialog game={clubFor} onClose={() => setClubFor(null)} />}
    </div>
  );
}
