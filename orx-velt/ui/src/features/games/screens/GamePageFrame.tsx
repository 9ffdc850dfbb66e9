// The frame of a game's page under /games/:gameId: the heading, the tabs and
// the sidebar with the game's action (a tab that fails shows its error below
// the tabs).
import { NavLink, Outlet, useNavigate, useParams } from "react-router-dom";
import { PageBoundary } from "../../../shared/components/shell/PageBoundary";
import { assetUrl } from "../../../shared/config";
import { useQuery } from "../../../shared/backend/react";
import { isDesktop } from "../../../shared/native/bridge";
import { formatPrice, formatSize, ratingClass, ratingInfo } from "../../../shared/lib/format";
import { useModalStore } from "../../../shared/stores/modal";
import { GameActionButton } from "../components/GameAction";
import { useWishlist } from "../hooks";
import { PlatformIcons } from "../components/games";
import { ErrorText } from "../../../shared/components/ui";
import { GameDetail } from "../components/gamePage";

export function GamePageFrame() {
  const { gameId: slug } = useParams();
  const navigate = useNavigate();
  const game = useQuery("games.getGameDetail", slug ? { slug } : "skip", GameDetail);
  if (!slug || game === undefined) return <div className="skeleton" style={{ height: 400 }} />;
  if (game === null)
    return (
      <div className="center col">
        <h2>Game not found</h2>
        <p className="muted">This title may have been removed or isn't available yet.</p>
      </div>
    );
  const base = `/games/${slug}`;
  return (
    <div data-testid="game-page">
      <button className="ghost" onClick={() => navigate(-1)}>Back</button>
      <h1>{game.title}</h1>
      <nav className="tabs" aria-label="Game sections">
        <NavLink end to={base}>Overview</NavLink>
        <NavLink to={`${base}/achievements`}>Achievements</NavLink>
        <NavLink to={`${base}/community`}><img src="/assets/smile-logo.png" width={14} alt="" /> Community</NavLink>
      </nav>
      <div className="game-layout">
        <div><PageBoundary level={2}><Outlet context={game} /></PageBoundary></div>
        <Sidebar game={game} />
      </div>
    </div>
  );
}

function Sidebar({ game }: { game: GameDetail }) {
  const rc = ratingClass(game.contentRating);
  const [head, desc] = ratingInfo[rc];
  const w = useWishlist();
  const open = useModalStore((s) => s.open);
  const overview = !/\/(achievements|community|faqs)$/.test(location.pathname);
  const date = (() => {
    if (!game.releaseDate) return "Unreleased";
    const d = new Date(game.releaseDate + "T00:00:00");
    return isNaN(d.getTime()) ? game.releaseDate : d.toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" });
  })();
  const on = w.isWishlisted(game._id) || !!game.wishlisted;
  const mobile: [string, string, string][] = [];
  const apk = game.androidBuild?.distribution;
  if (apk && (apk.downloadUrl || apk.storageKey)) mobile.push([`Download APK · ${formatSize(game.androidBuild!.fileSize)}`, "APK download", apk.downloadUrl ?? assetUrl(apk.storageKey)!]);
  if (game.platforms?.androidUrl) mobile.push(["Get it on Google Play", "Google Play", game.platforms.androidUrl]);
  if (game.platforms?.iosUrl) mobile.push(["Download on App Store", "App Store", game.platforms.iosUrl]);
  return (
    <aside className="card col">
      {game.logoUrl ? <img src={assetUrl(game.logoUrl)} alt={game.title} style={{ maxWidth: "100%" }} /> : <strong>{game.title}</strong>}
      <div className="row"><span className="badge">{rc}</span><span className="col" style={{ gap: 0 }}><strong>{head}</strong><small className="muted">{desc}</small></span></div>
      {overview && (
        <div className="col">
          {game.releaseStatus === "upcoming" ? <strong>Coming soon!</strong> : game.price === 0 ? <strong>Free</strong> : game.originalPrice && game.price < game.originalPrice ? (
            <span className="row"><span className="badge">-{Math.round(((game.originalPrice - game.price) / game.originalPrice) * 100)}%</span><span className="strike">{formatPrice(game.originalPrice)}</span><strong>{formatPrice(game.price)}</strong></span>
          ) : <strong>{formatPrice(game.price)}</strong>}
          {game.ormixPrice != null && <span className="row">or <img src="/assets/logo.png" width={16} alt="" /> {game.ormixPrice} ORMIX</span>}
        </div>
      )}
      <GameActionButton game={game} />
      {mobile.map(([text, label, url]) =>
        isDesktop() ? <button key={label} onClick={() => open("MobileQr", { label, url })}>{text}</button> : label === "APK download" && !/android/i.test(navigator.userAgent) ? null : (
          <a key={label} className="badge" href={url} {...(label === "APK download" ? { download: "" } : { target: "_blank", rel: "noopener noreferrer" })}>{text}</a>
        ),
      )}
      {w.isSignedIn && !game.purchased && <button aria-pressed={on} onClick={() => void w.toggle(game._id)}>{on ? "In Wishlist" : "Wishlist"}</button>}
      {w.failure(game._id) && <ErrorText as="small">{w.failure(game._id)}</ErrorText>}
      <table>
        <tbody>
          <tr><td className="muted">Refund</td><td>Refundable</td></tr>
          <tr><td className="muted">Developer</td><td>{game.developer}</td></tr>
          <tr><td className="muted">Publisher</td><td>{game.publisher}</td></tr>
          <tr><td className="muted">Release Date</td><td>{date}</td></tr>
          <tr><td className="muted">Platforms</td><td>{Object.values(game.platforms ?? {}).some(Boolean) ? <PlatformIcons platforms={game.platforms} /> : "No platforms"}</td></tr>
        </tbody>
      </table>
      <div className="row"><button>Share</button><button>Report</button></div>
    </aside>
  );
}
