// Pieces the administration pages share: the records of the lists, the
// review decision with its reject reason, a game's builds, the featured and
// promoted spot list and the amount formatting.
import { useState } from "react";
import { Link } from "react-router-dom";
import { useBackend, useListQuery, useRefusal } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { listOf } from "../../../shared/backend/answers";
import { formatPrice, formatSize } from "../../../shared/lib/format";
import { PlatformIcons } from "../../games/components/games";
import { ErrorText, Spinner } from "../../../shared/components/ui";

export const shortUs = (ms?: number) => (ms ? new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }) : "—");

export const money = (c: number) => `$${(c / 100).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

export interface BuildRow { _id: string; version: string; fileSize: number; installSize: number; launchPath?: string; distribution: { kind: string; downloadUrl?: string }; sha256?: string; platform?: string }

export function Builds({ builds: answer }: { builds?: BuildRow[] }) {
  const builds = listOf<BuildRow>(answer, "a game's builds");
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

export interface CatalogGame { _id: string; title: string; developer?: string; genres?: string[]; platforms?: Record<string, boolean>; price: number; originalPrice?: number; downloads?: number; status: string; _creationTime: number }

type SpotEntry = Partial<CatalogGame> & { game?: CatalogGame; addedAt?: number; _creationTime?: number };

export function SpotList({ kind }: { kind: "featured" | "promoted" }) {
  const client = useBackend();
  const refusal = useRefusal();
  const f = kind === "featured";
  // Featured and promoted games with the date each was added: the game
  // itself carrying addedAt, or wrapped as the home page's entries are ({game}).
  const answer = useListQuery<SpotEntry>(f ? "featuredGames.listFeaturedAdmin" : "promotedGames.listPromotedAdmin", {});
  // (A wrapping entry's own creation is its adding; a game's is not.)
  const list = answer?.map((e) => ({ game: e.game ?? (e as CatalogGame), addedAt: e.addedAt ?? (e.game ? e._creationTime : undefined) }));
  return (
    <div className="col">
      <Link to="/dashboard">← Dashboard</Link>
      <h1>{f ? "Featured games" : "Promoted games"}</h1>
      <p className="muted">{f ? "The home page spotlight." : "The home page promotions."} Games are added from the catalogue.</p>
      <table>
        <thead><tr><th>Game</th><th>Developer</th><th>Genres</th><th>Platforms</th><th>Price</th><th>Added</th><th>Actions</th></tr></thead>
        <tbody>
          {list === undefined ? <tr><td colSpan={7}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={7}>{f ? "No featured games yet. Feature games from the all games table." : "No promoted games yet. Promote games from the all games table."}</td></tr> : list.map(({ game: g, addedAt }) => (
            <tr key={g._id}><td>{g.title}</td><td>{g.developer}</td><td>{listOf<string>(g.genres, "a game's genres").slice(0, 2).join(", ")}</td><td><PlatformIcons platforms={g.platforms} /></td><td>{formatPrice(g.price)}</td><td>{shortUs(addedAt)}</td>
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
  refundRequestId: string; requestedAt: number; gameName: string; reason: string; reasonDetail?: string; playtimeSecondsAtRequest: number; status: string; requesterNickname?: string; requesterEmail?: string; purchasedAt?: number;
  payment?: { currency: string; amount: number; method: string; txHash?: string; gatewayTransactionId?: string }; reviewerNickname?: string; reviewedAt?: number; adminNote?: string;
}

export interface AdminDlc { _id: string; title: string; gameTitle?: string; price: number; status: string; key?: string; shortDescription?: string; description?: string; builds?: BuildRow[] }
