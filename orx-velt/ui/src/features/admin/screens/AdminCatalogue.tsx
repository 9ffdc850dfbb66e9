// The catalogue of all games, filtered and sorted, with each row's actions.
import { useEffect, useState } from "react";
import { useBackend, useRefusal } from "../../../shared/backend/react";
import { formatPrice } from "../../../shared/lib/format";
import { sortAllowed } from "../../../shared/lib/rules";
import { GENRES, PLATFORMS } from "../../storefront/components/browseFilters";
import { PlatformIcons } from "../../games/components/games";
import { ErrorText, MenuButton, Spinner } from "../../../shared/components/ui";
import { PageButtons, useCursorPages } from "../../../shared/components/cursorPages";
import { CatalogGame, shortUs } from "../components/common";

const STATUS_FILTERS: [string, string][] = [["all", "All"], ["approved", "Approved"], ["pending_review", "Pending"], ["draft", "Draft"], ["rejected", "Rejected"]];

const SORTS: [string, string][] = [["new", "Newest first"], ["alphabetical", "Alphabetical"], ["price_asc", "Price: Low to High"], ["price_desc", "Price: High to Low"]];

/** The row's menu; an action the backend refuses is told beside it. */
function RowActions({ g }: { g: CatalogGame }) {
  const client = useBackend();
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const refusal = useRefusal();
  const act = async (fn: string) => {
    setBusy(true);
    await refusal.run(g._id, () => client.mutation(fn, { gameId: g._id }), "Action failed");
    setBusy(false);
    setConfirm(false);
  };
  if (busy) return <Spinner />;
  const refused = refusal.failure(g._id);
  return (
    <>
      <MenuButton label="Game actions" content="⋯" onClose={() => setConfirm(false)}>
        <button role="menuitem" onClick={() => void act("featuredGames.addFeatured")}>Feature</button>
        <button role="menuitem" onClick={() => void act("promotedGames.addPromoted")}>Promote</button>
        {g.status === "draft" && (confirm ? <button role="menuitem" className="error" onClick={() => void act("games.deleteGame")}>Confirm delete</button> : <button role="menuitem" data-keep-open="" onClick={() => setConfirm(true)}>Delete</button>)}
      </MenuButton>
      {refused && <ErrorText as="small">{refused}</ErrorText>}
    </>
  );
}

function GameRow({ g }: { g: CatalogGame }) {
  const genres = g.genres;
  const disc = g.originalPrice && g.originalPrice > g.price ? Math.round((1 - g.price / g.originalPrice) * 100) : 0;
  return (
    <tr>
      <td>{g.title}</td><td>{g.developer}</td>
      <td>{genres.slice(0, 2).join(", ")}{genres.length > 2 ? ` +${genres.length - 2}` : ""}</td>
      <td><PlatformIcons platforms={g.platforms} /></td>
      <td>{formatPrice(g.price)}{disc > 0 && <small> {disc}% off</small>}</td>
      <td>{g.downloads ?? 0}</td><td><span className="badge">{g.status}</span></td><td>{shortUs(g._creationTime)}</td>
      <td><RowActions g={g} /></td>
    </tr>
  );
}

export function AdminCatalogue() {
  const [text, setText] = useState("");
  const [search, setSearch] = useState("");
  const [status, setStatus] = useState("all");
  const [sort, setSort] = useState("new");
  const [genres, setGenres] = useState<string[]>([]);
  const [platforms, setPlatforms] = useState<string[]>([]);
  useEffect(() => {
    const t = setTimeout(() => setSearch(text), 300);
    return () => clearTimeout(t);
  }, [text]);
  const canSort = sortAllowed(search, status);
  const args = { ...(search.trim() ? { search: search.trim() } : {}), ...(status !== "all" ? { status } : {}), ...(genres.length ? { genres } : {}), ...(platforms.length ? { platforms } : {}), ...(canSort ? { sort } : {}) };
  const { data, page, pages, setPage } = useCursorPages("games.adminListGames", args, CatalogGame);
  const toggle = (list: string[], set: (v: string[]) => void, v: string) => set(list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
  return (
    <div className="col">
      <h1>Games</h1>
      <p className="muted">Browse and manage all catalog games</p>
      <input aria-label="Search games" placeholder="Search games, developers…" value={text} onChange={(e) => setText(e.target.value)} />
      <div className="row" role="group" aria-label="Status">{STATUS_FILTERS.map(([v, l]) => <button key={v} aria-pressed={status === v} className={status === v ? "primary" : ""} onClick={() => setStatus(v)}>{l}</button>)}</div>
      <label className="row">Sort
        <select aria-label="Sort" disabled={!canSort} value={sort} onChange={(e) => setSort(e.target.value)}>{SORTS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}</select>
      </label>
      <div className="row">
        <select aria-label="Genre" value="" onChange={(e) => e.target.value && toggle(genres, setGenres, e.target.value)}><option value="">Genre</option>{GENRES.map((g) => <option key={g}>{g}</option>)}</select>
        <select aria-label="Platform" value="" onChange={(e) => e.target.value && toggle(platforms, setPlatforms, e.target.value)}><option value="">Platform</option>{PLATFORMS.map(([v]) => <option key={v} value={v}>{v[0].toUpperCase() + v.slice(1)}</option>)}</select>
        {[...genres.map((g) => ["g", g]), ...platforms.map((p) => ["p", p])].map(([k, v]) => <button key={k + v} className="chip" onClick={() => (k === "g" ? toggle(genres, setGenres, v) : toggle(platforms, setPlatforms, v))}>{k === "p" ? v[0].toUpperCase() + v.slice(1) : v} ✕</button>)}
        {(genres.length > 0 || platforms.length > 0) && <button className="ghost" onClick={() => (setGenres([]), setPlatforms([]))}>Clear filters</button>}
      </div>
      <table>
        <thead><tr><th>Game</th><th>Developer</th><th>Genres</th><th>Platforms</th><th>Price</th><th>DL</th><th>Status</th><th>Created</th><th /></tr></thead>
        <tbody>
          {data === undefined ? Array.from({ length: 8 }, (_, i) => <tr key={i}><td colSpan={9}><div className="skeleton" style={{ height: 24 }} /></td></tr>) : data.page.length === 0 ? <tr><td colSpan={9}>No games match these filters.</td></tr> : data.page.map((g) => <GameRow key={g._id} g={g} />)}
        </tbody>
      </table>
      <PageButtons page={page} pages={pages} setPage={setPage} />
    </div>
  );
}
