// The user's wishlist, with its filters and the remove button of each game.
import { useState } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, useListQuery, useRefusal } from "../../../shared/backend/react";
import { ErrorText } from "../../../shared/components/ui";
import { useAuthStore } from "../../auth/store";
import type { Platforms } from "../../../shared/lib/platform";
import { MoreMenu } from "./LibraryPage";
import { usd } from "../components/usd";
import { GameSummary } from "../../games/rules";

// ---- wishlist and cart ----
type WishGame = GameSummary;

function RemoveWish({ gameId }: { gameId: string }) {
  const client = useBackend();
  const [busy, setBusy] = useState(false);
  const refusal = useRefusal();
  const remove = () => {
    setBusy(true);
    void refusal.run(gameId, () => client.mutation("wishlists.removeFromWishlist", { gameId }), "Could not remove the game. Please try again.").finally(() => setBusy(false));
  };
  const failed = refusal.failure(gameId);
  return (
    <>
      <button disabled={busy} onClick={remove}>{busy ? "Removing…" : "Remove"}</button>
      {failed && <ErrorText as="small">{failed}</ErrorText>}
    </>
  );
}

const PLATFORM_NAMES: [keyof Platforms, string][] = [["windows", "Windows"], ["macos", "macOS"], ["android", "Android"], ["ios", "iOS"]];

export function WishlistPage() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [sp, setSp] = useSearchParams();
  const list = sp.get("view") === "list";
  const games = useListQuery("wishlists.listMyWishlist", signedIn ? {} : "skip", GameSummary);
  const setView = (l: boolean) => setSp((p) => { const n = new URLSearchParams(p); if (l) n.set("view", "list"); else n.delete("view"); return n; });
  const price = (g: WishGame) => (g.price === 0 ? "Free" : usd(g.price));
  return (
    <div className="col" data-testid="wishlist-page">
      <h1>My <em>Wishlist</em></h1>
      <div className="row">
        <span>{games?.length ?? 0} {games?.length === 1 ? "game" : "games"}</span>
        <button aria-label="Grid view" aria-pressed={!list} onClick={() => setView(false)}>▦</button>
        <button aria-label="List view" aria-pressed={list} onClick={() => setView(true)}>☰</button>
      </div>
      {games === undefined ? (
        <div className="grid">{Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton cover" />)}</div>
      ) : games.length === 0 ? (
        <p className="muted">Your wishlist is empty. Browse the store to add games.</p>
      ) : list ? (
        <table>
          <thead><tr><th>Game</th><th>Platforms</th><th>Price</th><th /></tr></thead>
          <tbody>
            {games.map((g) => {
              const pls = PLATFORM_NAMES.filter(([k]) => g.platforms?.[k]).map(([, l]) => l);
              return (
                <tr key={g._id}>
                  <td><Link to={`/games/${g.slug}`} className="row"><img src={assetUrl(g.thumbnailUrl)} width={40} className="cover" style={{ width: 40 }} alt="" /><span className="col" style={{ gap: 0 }}><strong>{g.title}</strong><small className="muted">{(g.genres ?? []).slice(0, 3).join(" · ")}</small></span></Link></td>
                  <td>{pls.length ? pls.join(" · ") : "—"}</td>
                  <td>{price(g)}</td>
                  <td className="row"><RemoveWish gameId={g._id} /><MoreMenu slug={g.slug} /></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        <div className="grid">
          {games.map((g) => (
            <div key={g._id} className="card col">
              <Link to={`/games/${g.slug}`} className="col"><img className="cover" src={assetUrl(g.thumbnailUrl)} alt="" /><strong>{g.title}</strong><span>{price(g)}</span></Link>
              <div className="row"><RemoveWish gameId={g._id} /><MoreMenu slug={g.slug} /></div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
