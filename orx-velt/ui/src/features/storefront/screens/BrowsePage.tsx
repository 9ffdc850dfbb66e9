// The store's browse page: the filter column, the chips and the games that
// match.
import { useEffect, useMemo, useState } from "react";
import { Link } from "react-router-dom";
import { usePaginatedQuery } from "../../../shared/backend/react";
import { GameSummary } from "../../games/rules";
import { GameCard, SkeletonCards } from "../../games/components/games";
import { FilterChips, FilterColumn, SORTS, useBrowseFilters } from "../components/browseFilters";

export function BrowsePage() {
  const f = useBrowseFilters();
  const sort = SORTS.some((s) => s[0] === f.sp.get("sort")) ? f.sp.get("sort")! : "new";
  const q = f.sp.get("q") ?? "";
  const [text, setText] = useState(q);
  useEffect(() => {
    if (text.trim() !== q) setText(q);
  }, [q]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const t = setTimeout(() => {
      const v = text.trim();
      if (v !== q) f.edit((n) => (v ? n.set("q", v) : n.delete("q")), true);
    }, 300);
    return () => clearTimeout(t);
  }, [text]); // eslint-disable-line react-hooks/exhaustive-deps
  const search = q.trim().length >= 2;
  const filters = { ...(f.price?.[2] ?? {}), ...(f.genres.length ? { genres: f.genres } : {}), ...(f.platforms.length ? { platforms: f.platforms } : {}) };
  const args = useMemo(() => (search ? { search: q.trim(), ...filters } : { sort, ...filters }), [search, q, sort, JSON.stringify(filters)]); // eslint-disable-line react-hooks/exhaustive-deps
  const { results, status, loadMore } = usePaginatedQuery("games.browse", args, 24, GameSummary);
  return (
    <div className="col">
      <div className="row" style={{ justifyContent: "space-between" }}>
        <input aria-label="Search games" placeholder="Search games..." value={text} onChange={(e) => setText(e.target.value)} style={{ flex: 1, maxWidth: 420 }} />
        <div className="row">
          <Link to="/account/wishlist">Wishlist</Link>
          <Link to="/account/cart">Cart</Link>
          {!search && (
            <label className="row">
              Sort by
              <select value={sort} onChange={(e) => f.edit((n) => (e.target.value === "new" ? n.delete("sort") : n.set("sort", e.target.value)))}>
                {SORTS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select>
            </label>
          )}
        </div>
      </div>
      <FilterChips f={f} />
      <div className="row" style={{ alignItems: "flex-start", flexWrap: "nowrap" }}>
        <FilterColumn f={f} />
        <div style={{ flex: 1 }}>
          {status === "LoadingFirstPage" ? <SkeletonCards n={10} /> : results.length === 0 ? (
            <p className="muted">{search ? `No games match “${q.trim()}”.` : "No games match these filters."}</p>
          ) : (
            <div className="grid">{results.map((g) => <GameCard key={g._id} game={g} />)}</div>
          )}
          {status === "CanLoadMore" && <button onClick={() => loadMore(24)}>Load more</button>}
        </div>
      </div>
    </div>
  );
}
