// The browse filters: genres, sorts, prices and platforms, kept in the
// page's address, with their column and chips.
import { useState } from "react";
import { useSearchParams } from "react-router-dom";

export const GENRES = ["Action", "Action Adventure", "Adventure", "Casual", "City Builder", "Co-Op", "Cross Platform", "Dungeon Crawler", "Exploration", "Fantasy", "Fighting", "Horror", "Indie", "Mac", "MMO", "Multiplayer", "Music", "Open World", "Party", "Platformer", "Puzzle", "Racing", "Rogue-Lite", "RPG", "RTS", "Shooter", "Simulation", "Single Player", "Space", "Sports", "Stealth", "Strategy", "Survival", "Tactical", "Tower Defense", "Trivia", "Turn-Based", "Turn-Based Strategy", "VR", "Windows"];

export const SORTS: [string, string][] = [["new", "New Release"], ["upcoming", "Coming Soon"], ["alphabetical", "Alphabetical"], ["price_desc", "Price: High to Low"], ["price_asc", "Price: Low to High"]];

export const PRICES: [string, string, Record<string, unknown>][] = [["free", "Free", { freeOnly: true }], ["under10", "Under $10", { maxPrice: 1000 }], ["under20", "Under $20", { maxPrice: 2000 }], ["over50", "$50 and above", { minPrice: 5000 }], ["discounted", "Discounted", { onSale: true }]];

export const PLATFORMS: [string, string][] = [["windows", "Windows"], ["macos", "macOS"], ["android", "Android"], ["ios", "iOS"]];

export function useBrowseFilters() {
  const [sp, setSp] = useSearchParams();
  const price = PRICES.find((p) => p[0] === sp.get("price"));
  const genres = sp.getAll("genre").filter((g) => GENRES.includes(g));
  const platforms = sp.getAll("platform").filter((p) => PLATFORMS.some((x) => x[0] === p));
  const edit = (f: (n: URLSearchParams) => void, replace = false) => {
    const n = new URLSearchParams(sp);
    f(n);
    setSp(n, { replace });
  };
  const toggle = (key: string, v: string) =>
    edit((n) => {
      const cur = n.getAll(key);
      n.delete(key);
      (cur.includes(v) ? cur.filter((x) => x !== v) : [...cur, v]).forEach((x) => n.append(key, x));
    });
  return { sp, price, genres, platforms, edit, toggle };
}

export function FilterColumn({ withPrice = true, f }: { withPrice?: boolean; f: ReturnType<typeof useBrowseFilters> }) {
  const [gq, setGq] = useState("");
  return (
    <aside className="col" style={{ minWidth: 220 }}>
      {withPrice && (
        <details open>
          <summary>Price {f.price && <span className="badge">1</span>}</summary>
          <div className="col">
            <button className={!f.price ? "primary" : ""} onClick={() => f.edit((n) => n.delete("price"))}>Any price</button>
            {PRICES.map(([v, l]) => <button key={v} className={f.price?.[0] === v ? "primary" : ""} onClick={() => f.edit((n) => n.set("price", v))}>{l}</button>)}
          </div>
        </details>
      )}
      <details open={f.genres.length > 0}>
        <summary>Genre {f.genres.length > 0 && <span className="badge">{f.genres.length}</span>}</summary>
        <input placeholder="Filter genres" value={gq} onChange={(e) => setGq(e.target.value)} />
        <div className="col">
          {GENRES.filter((g) => g.toLowerCase().includes(gq.toLowerCase())).map((g) => (
            <button key={g} aria-pressed={f.genres.includes(g)} className={f.genres.includes(g) ? "primary" : ""} onClick={() => f.toggle("genre", g)}>{g}</button>
          ))}
        </div>
      </details>
      <details open={f.platforms.length > 0}>
        <summary>Platform {f.platforms.length > 0 && <span className="badge">{f.platforms.length}</span>}</summary>
        <div className="col">
          {PLATFORMS.map(([v, l]) => <button key={v} className={f.platforms.includes(v) ? "primary" : ""} onClick={() => f.toggle("platform", v)}>{l}</button>)}
        </div>
      </details>
    </aside>
  );
}

export function FilterChips({ f, withPrice = true }: { f: ReturnType<typeof useBrowseFilters>; withPrice?: boolean }) {
  const any = (withPrice && f.price) || f.genres.length || f.platforms.length;
  if (!any) return null;
  return (
    <div className="row">
      {withPrice && f.price && <span className="chip">{f.price[1]} <button className="ghost" aria-label="Remove" onClick={() => f.edit((n) => n.delete("price"))}>✕</button></span>}
      {f.genres.map((g) => <span key={g} className="chip">{g} <button className="ghost" aria-label="Remove" onClick={() => f.toggle("genre", g)}>✕</button></span>)}
      {f.platforms.map((p) => <span key={p} className="chip">{PLATFORMS.find((x) => x[0] === p)?.[1]} <button className="ghost" aria-label="Remove" onClick={() => f.toggle("platform", p)}>✕</button></span>)}
      <button onClick={() => f.edit((n) => (n.delete("price"), n.delete("genre"), n.delete("platform")))}>Clear all</button>
    </div>
  );
}
