// The user's game library: owned games in a list or a grid, sorted and
// filtered, each with its install, play and more menu.
import { Link, useSearchParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useListQuery, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { isDesktop } from "../../../shared/native/bridge";
import { formatLastPlayed, formatPlayTime, formatSize } from "../../../shared/lib/format";
import { machinePlatform, supportsHere } from "../../../shared/lib/platform";
import { useServiceStore } from "../../../shared/stores/service";
import { GameActionButton } from "../../games/components/GameAction";
import { usePurchases } from "../../games/hooks";
import { GameSummary, NO_PLAYABLE, PlayableInfo } from "../../games/rules";
import { GameAchievement } from "../../games/components/gamePage";
import { FilterChips, FilterColumn, useBrowseFilters } from "../../storefront/components/browseFilters";
import { ErrorText, MenuButton } from "../../../shared/components/ui";

const LIB_SORTS: [string, string, boolean][] = [["purchased", "Recently purchased", false], ["recentlyPlayed", "Recently played", true], ["alpha_asc", "Alphabetical: A–Z", false], ["alpha_desc", "Alphabetical: Z–A", false], ["playtime", "Playtime", true]];

/** "More options": the game page and the game's community. */
export function MoreMenu({ slug }: { slug: string }) {
  return (
    <MenuButton label="More options" content="⋯">
      <Link role="menuitem" to={`/games/${slug}`}>Game Page</Link>
      <Link role="menuitem" to={`/games/${slug}/community`}>Community</Link>
    </MenuButton>
  );
}

function LibraryRow({ game }: { game: GameSummary }) {
  const desktop = isDesktop();
  const p = usePurchases();
  const platform = machinePlatform();
  const here = desktop && supportsHere(game.platforms, platform);
  const answer = useQuery("libraryEntries.getPlayableInfo", here && p.ownsPlatform(game._id, platform) ? { gameId: game._id, platform } : "skip", PlayableInfo);
  const info = answer === null ? NO_PLAYABLE : answer;
  const ach = useListQuery("achievements.listBySlug", desktop ? { slug: game.slug } : "skip", GameAchievement);
  const total = ach?.length ?? 0;
  const inst = info?.install;
  return (
    <tr>
      <td>
        <Link to={`/games/${game.slug}`} className="row">
          <img src={assetUrl(game.thumbnailUrl)} width={40} height={53} className="cover" style={{ width: 40 }} alt="" />
          <span className="col" style={{ gap: 0 }}><strong>{game.title}</strong><small className="muted">{(game.genres ?? []).slice(0, 3).join(" · ")}</small></span>
        </Link>
      </td>
      <td>{desktop && total > 0 ? <span>0 / {total} <span className="progress" style={{ display: "inline-block", width: 60 }}><div style={{ width: "0%" }} /></span></span> : "—"}</td>
      <td>{inst?.playtimeSeconds != null ? formatPlayTime(inst.playtimeSeconds) : "—"}</td>
      <td>{inst?.lastPlayedAt ? formatLastPlayed(inst.lastPlayedAt) : "—"}</td>
      <td>{inst?.installed && info?.build ? formatSize(info.build.installSize) : "—"}</td>
      <td className="row"><GameActionButton game={game} compact /> <MoreMenu slug={game.slug} /></td>
    </tr>
  );
}

export function LibraryPage() {
  const f = useBrowseFilters();
  const desktop = isDesktop();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const access = useServiceStore((s) => s.access); // without an access token the library would look empty
  const [, setSp] = useSearchParams();
  const offered = LIB_SORTS.filter((s) => !s[2] || desktop);
  const order = offered.some((s) => s[0] === f.sp.get("order")) ? f.sp.get("order")! : "purchased";
  const list = f.sp.get("view") === "list";
  const args = { sort: order, ...(f.genres.length ? { genres: f.genres } : {}), ...(f.platforms.length ? { platforms: f.platforms } : {}) };
  const { results, status, loadMore } = usePaginatedQuery("purchases.listMyLibrary", signedIn ? args : "skip", 24, GameSummary);
  const filtered = f.genres.length > 0 || f.platforms.length > 0;
  return (
    <div className="col" data-testid="library">
      <h1>My <em>Game Library</em></h1>
      <div className="row">
        <select aria-label="Sort" value={order} onChange={(e) => f.edit((n) => (e.target.value === "purchased" ? n.delete("order") : n.set("order", e.target.value)))}>
          {offered.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
        <button aria-pressed={!list} onClick={() => f.edit((n) => n.delete("view"))}>Grid</button>
        <button aria-pressed={list} onClick={() => f.edit((n) => n.set("view", "list"))}>List</button>
      </div>
      <FilterChips f={f} withPrice={false} />
      <div className="row" style={{ alignItems: "flex-start", flexWrap: "nowrap" }}>
        <FilterColumn f={f} withPrice={false} />
        <div style={{ flex: 1 }}>
          {status === "LoadingFirstPage" ? (
            <div className="grid">{Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton cover" />)}</div>
          ) : results.length === 0 ? (
            access ? (
              <ErrorText testId="library-access-problem">{access.text}</ErrorText>
            ) : (
              <p className="muted">{filtered ? "No games in your library match these filters." : "You don't own any games yet."}</p>
            )
          ) : list ? (
            <table>
              <thead><tr><th>Game</th><th>Achievements</th><th>Time Played</th><th>Last Played</th><th>Size</th><th /></tr></thead>
              <tbody>{results.map((g) => <LibraryRow key={g._id} game={g} />)}</tbody>
            </table>
          ) : (
            <div className="grid">
              {results.map((g) => (
                <div key={g._id} className="card col">
                  <Link to={`/games/${g.slug}`}>
                    <img className="cover" src={assetUrl(g.thumbnailUrl)} alt={g.title} />
                    <strong>{g.title}</strong>
                  </Link>
                  <div className="row"><GameActionButton game={g} compact /> <MoreMenu slug={g.slug} /></div>
                </div>
              ))}
            </div>
          )}
          {status === "CanLoadMore" && <button onClick={() => loadMore(24)}>Load more</button>}
        </div>
      </div>
      <span hidden>{String(setSp === undefined)}</span>
    </div>
  );
}
