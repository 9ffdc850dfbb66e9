// Pieces the administration pages share: the records of the lists, the
// review decision with its reject reason, a game's builds, the featured and
// promoted spot list and the amount formatting.
import { useState } from "react";
import { Link } from "react-router-dom";
import { useBackend, useListQuery, useRefusal } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { either, id, list, mapped, num, opt, record, text } from "../../../shared/backend/answers";
import { formatPrice, formatSize, shortUs } from "../../../shared/lib/format";
import { Platforms } from "../../../shared/lib/platform";
import { PlatformIcons } from "../../games/components/games";
import { Build } from "../../developer/components/editor/common";
import { ErrorText, Spinner } from "../../../shared/components/ui";

export { shortUs };

export const money = (c: number | undefined) => (c === undefined ? "—" : `$${(c / 100).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`);

export function Builds({ builds }: { builds: Build[] }) {
  if (!builds.length) return <p className="muted">No builds.</p>;
  return (
    <div className="col">
      {builds.map((b) => (
        <div key={b._id} className="card col">
          <strong>{b.platform} v{b.version}</strong>
          <small>{formatSize(b.fileSize)} download · {formatSize(b.installSize)} installed{b.launchPath ? ` · ${b.launchPath}` : ""}</small>
          {b.distribution.kind === "external" && <small>URL: {b.distribution.downloadUrl}</small>}
          <small>SHA-256: <code>{b.sha256}</code></small>
        </div>
      ))}
    </div>
  );
}

/** Approve or reject with a reason; both only while pending review. */
export function Decision({ pending, approve, reject, onDone }: { pending: boolean; approve(): Promise<unknown>; reject(reason: string): Promise<unknown>; onDone(): void }) {
  const [rejecting, setRejecting] = useState(false);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setErr(null);
    try {
      await f();
      onDone();
    } catch (e) {
      setErr(failureText(e, "Action failed"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="col">
      {rejecting && (
        <div className="col">
          <textarea aria-label="Rejection reason" placeholder="Explain what the developer needs to fix…" value={reason} onChange={(e) => setReason(e.target.value)} />
          <div className="row">
            <button onClick={() => setRejecting(false)}>Cancel</button>
            <button className="primary" disabled={busy || !pending} onClick={() => (reason.trim() ? void run(() => reject(reason.trim())) : setErr("Provide a rejection reason so the developer can fix the issues."))}>{busy ? "Working…" : "Confirm rejection"}</button>
          </div>
        </div>
      )}
      {!rejecting && (
        <div className="row">
          <button className="primary" disabled={busy || !pending} onClick={() => void run(approve)}>{busy ? "Working…" : "Approve"}</button>
          <button disabled={busy || !pending} onClick={() => setRejecting(true)}>Reject…</button>
        </div>
      )}
      {err && <ErrorText>{err}</ErrorText>}
    </div>
  );
}

export interface CatalogGame { _id: string; title: string; developer?: string; genres: string[]; platforms?: Platforms; price: number; originalPrice?: number; downloads?: number; status: string; _creationTime?: number }
export const CatalogGame = record<CatalogGame>({
  _id: id, title: text, developer: opt(text), genres: list(text), platforms: opt(Platforms), price: num, originalPrice: opt(num), downloads: opt(num), status: text, _creationTime: opt(num),
});

/** A game of the featured or promoted list. */
type SpotGame = Pick<CatalogGame, "_id" | "title" | "developer" | "genres" | "platforms" | "price">;
const spotGameFields = { _id: id, title: text, developer: opt(text), genres: list(text), platforms: opt(Platforms), price: num };
const SpotGame = record<SpotGame>(spotGameFields);
/**
 * An entry of the featured or promoted list with the date it was added: the
 * game itself carrying addedAt, or wrapped as the home page's entries are
 * ({game}; a wrapping entry's own creation is its adding, a game's is not).
 */
const SpotEntry = either(
  mapped(record<{ game: SpotGame; addedAt?: number; _creationTime?: number }>({ game: SpotGame, addedAt: opt(num), _creationTime: opt(num) }), (e) => ({ game: e.game, addedAt: e.addedAt ?? e._creationTime })),
  mapped(record<SpotGame & { addedAt?: number }>({ ...spotGameFields, addedAt: opt(num) }), ({ addedAt, ...game }) => ({ game, addedAt })),
);

export function SpotList({ kind }: { kind: "featured" | "promoted" }) {
  const client = useBackend();
  const refusal = useRefusal();
  const f = kind === "featured";
  const list = useListQuery(f ? "featuredGames.listFeaturedAdmin" : "promotedGames.listPromotedAdmin", {}, SpotEntry);
  return (
    <div className="col">
      <Link to="/dashboard">← Dashboard</Link>
      <h1>{f ? "Featured games" : "Promoted games"}</h1>
      <p className="muted">{f ? "The home page spotlight." : "The home page promotions."} Games are added from the catalogue.</p>
      <table>
        <thead><tr><th>Game</th><th>Developer</th><th>Genres</th><th>Platforms</th><th>Price</th><th>Added</th><th>Actions</th></tr></thead>
        <tbody>
          {list === undefined ? <tr><td colSpan={7}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={7}>{f ? "No featured games yet. Feature games from the all games table." : "No promoted games yet. Promote games from the all games table."}</td></tr> : list.map(({ game: g, addedAt }) => (
            <tr key={g._id}><td>{g.title}</td><td>{g.developer}</td><td>{g.genres.slice(0, 2).join(", ")}</td><td><PlatformIcons platforms={g.platforms} /></td><td>{formatPrice(g.price)}</td><td>{shortUs(addedAt)}</td>
              <td>
                <button onClick={() => void refusal.run(g._id, () => client.mutation(f ? "featuredGames.removeFeatured" : "promotedGames.removePromoted", { gameId: g._id }), "Could not remove the game. Please try again.")}>Remove</button>
                {refusal.failure(g._id) && <ErrorText as="small">{refusal.failure(g._id)}</ErrorText>}
              </td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export interface Refund {
  refundRequestId: string; requestedAt?: number; gameName?: string; reason?: string; reasonDetail?: string; playtimeSecondsAtRequest?: number; status?: string; requesterNickname?: string; requesterEmail?: string; purchasedAt?: number;
  payment?: { currency?: string; amount?: number; method?: string; txHash?: string; gatewayTransactionId?: string }; reviewerNickname?: string; reviewedAt?: number; adminNote?: string;
}
export const Refund = record<Refund>({
  refundRequestId: id, requestedAt: opt(num), gameName: opt(text), reason: opt(text), reasonDetail: opt(text), playtimeSecondsAtRequest: opt(num), status: opt(text),
  requesterNickname: opt(text), requesterEmail: opt(text), purchasedAt: opt(num),
  payment: opt(record({ currency: opt(text), amount: opt(num), method: opt(text), txHash: opt(text), gatewayTransactionId: opt(text) })),
  reviewerNickname: opt(text), reviewedAt: opt(num), adminNote: opt(text),
});

export interface AdminDlc { _id: string; title: string; gameTitle?: string; price: number; status: string; key?: string; shortDescription?: string; description?: string; builds: Build[] }
export const AdminDlc = record<AdminDlc>({
  _id: id, title: text, gameTitle: opt(text), price: num, status: text, key: opt(text), shortDescription: opt(text), description: opt(text), builds: list(Build),
});
