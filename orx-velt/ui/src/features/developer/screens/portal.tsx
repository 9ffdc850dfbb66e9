// The developer sign-up page and request dialog, and the developer area:
// overview analytics, own games (with the official club), API tokens and the
// add-game page.
import { useState } from "react";
import { Link, NavLink, Outlet, useNavigate } from "react-router-dom";
import { assetUrl, config } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { useAuthStore } from "../../auth/store";
import { isDesktop } from "../../../shared/native/bridge";
import { formatPlayTime, formatPrice } from "../../../shared/lib/format";
import { useModalStore } from "../../../shared/stores/modal";
import { CopyButton, Modal, Spinner } from "../../../shared/components/ui";
import { PlatformIcons } from "../../games/components/games";
import { COUNTRIES } from "../countries";
import { GameForm } from "../components/gameForm";

export const GAME_STATUS: Record<string, string> = { draft: "Draft", pending_review: "In Review", approved: "Live", rejected: "Rejected" };
const usd = (c: number) => `$${(c / 100).toFixed(2)}`;
const shortUs = (ms: number) => new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });

export function DeveloperSignUpPage() {
  const open = useModalStore((s) => s.open);
  const cta = <button className="primary" onClick={() => open("DeveloperRequest")}>Sign up Today</button>;
  return (
    <div className="col" data-testid="developer-signup">
      <section className="hero col" style={{ alignItems: "flex-start" }}><h1>Publish your game to players everywhere</h1>{cta}</section>
      <section className="card col">
        <h2>Revenue that stays with you</h2>
        <p>Keep 100% of the first $10M net revenue per product per year. After that, the split is 95% / 5%.</p>
      </section>
      <section className="col">
        <h2>Built for developers</h2>
        <div className="grid">{["Desktop launcher distribution", "Delta patches with the build tool", "On-chain payments and NFTs", "Official game communities"].map((t) => <div key={t} className="card">{t}</div>)}</div>
      </section>
      <section className="card col"><h2>Ready to reach the world?</h2>{cta}</section>
    </div>
  );
}

export function DeveloperRequestDialog() {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const req = useQuery<{ status: "pending" | "approved" | "denied" } | null>("developers.getMyDeveloperRequest", signedIn ? {} : "skip");
  const [org, setOrg] = useState("");
  const [country, setCountry] = useState("");
  const [errs, setErrs] = useState<{ org?: string; country?: string }>({});
  const [fail, setFail] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!signedIn) return <Modal label="Sign in required"><h2>Sign in required</h2><p>Please sign in to request developer access.</p></Modal>;
  if (req === undefined) return <Modal label="Developer request"><Spinner /></Modal>;
  if (req?.status === "approved")
    return <Modal label="You're a developer"><h2>You're a developer</h2><p>Your developer access is active. You can now publish and manage games.</p><button className="primary" onClick={close}>Done</button></Modal>;
  if (req?.status === "pending" || sent)
    return <Modal label="Request submitted"><h2>Request submitted</h2><p>Thanks! Your request is under review. We'll email you once it's approved — or if we need more documents.</p><button className="primary" onClick={close}>Got it</button></Modal>;
  const submit = async () => {
    const e = { org: org.trim() ? undefined : "Organization name is required", country: country ? undefined : "Please select your country" };
    setErrs(e);
    if (e.org || e.country) return;
    setBusy(true);
    setFail(null);
    try {
      await client.mutation("developers.requestDeveloper", { organizationName: org.trim(), country });
      setSent(true);
    } catch (x) {
      setFail(failureText(x, "Something went wrong. Please try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Become a developer">
      <h2>Become a developer</h2>
      {req?.status === "denied" && <p className="error">Your previous request needs more information. Please review your details and resubmit.</p>}
      <label className="col">Organization name<input aria-label="Organization name" value={org} onChange={(e) => setOrg(e.target.value)} />{errs.org && <small className="error">{errs.org}</small>}</label>
      <label className="col">Country
        <select aria-label="Country" value={country} onChange={(e) => setCountry(e.target.value)}>
          <option value="">Select a country</option>
          {COUNTRIES.map((c) => <option key={c} value={c}>{c}</option>)}
        </select>
        {errs.country && <small className="error">{errs.country}</small>}
      </label>
      {fail && <div className="error-box">{fail}</div>}
      <div className="row"><button onClick={close}>Cancel</button><button className="primary" disabled={busy} onClick={() => void submit()}>Submit</button></div>
    </Modal>
  );
}

export function DeveloperLayout() {
  return (
    <div className="col" data-testid="developer-area">
      <h1>Developer</h1>
      <p className="muted">Manage your games and developer resources</p>
      <nav className="tabs" aria-label="Developer sections">
        <NavLink to="/developer" end className={({ isActive }) => (isActive ? "active" : "")}>Overview</NavLink>
        <NavLink to="/developer/games" end className={({ isActive }) => (isActive ? "active" : "")}>Games</NavLink>
        <NavLink to="/developer/api-tokens" className={({ isActive }) => (isActive ? "active" : "")}>API Tokens</NavLink>
      </nav>
      <Outlet />
    </div>
  );
}

interface DevStats {
  summary: { totalRevenue: number; totalSales: number; totalDownloads: number; totalWishlists: number; playtime: number };
  statusCounts: { approved: number; pending_review: number; draft: number; rejected: number };
  games: { gameId: string; title: string; thumbnailUrl?: string; status: string; price: number; revenue: number; purchases: number; downloads: number; wishlists: number; playtimeSeconds: number }[];
}

export function DeveloperOverview() {
  const s = useQuery<DevStats | null>("developerAnalytics.getDeveloperStats", {});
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
          <h3>Per-game analytics</h3>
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

interface DevGame { _id: string; title: string; slug: string; thumbnailUrl?: string; genres?: string[]; platforms?: Record<string, boolean>; price: number; originalPrice?: number; status: string; missing?: string[]; _creationTime: number; communityId?: string }
interface Page<T> { page: T[]; continueCursor: string; isDone: boolean }

/** Page-number navigation over the cursors seen so far. */
export function useCursorPages<T>(name: string, args: Record<string, unknown>, per = 20) {
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [page, setPage] = useState(0);
  const key = JSON.stringify(args);
  const [seenKey, setSeenKey] = useState(key);
  if (seenKey !== key) {
    setSeenKey(key);
    setCursors([null]);
    setPage(0);
  }
  const r = useQuery<Page<T>>(name, { ...args, paginationOpts: { numItems: per, cursor: cursors[page] ?? null } });
  if (r && !r.isDone && cursors.length === page + 1) setCursors([...cursors, r.continueCursor]);
  return { data: r, page, pages: cursors.length, setPage };
}

function CreateClubDialog({ game, onClose }: { game: DevGame; onClose(): void }) {
  const client = useBackend();
  const [clubId, setClubId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const create = async () => {
    setBusy(true);
    setErr(null);
    try {
      setClubId(await client.mutation<string>("club.createGameClub", { gameId: game._id }));
    } catch {
      setErr("Failed to create club");
    } finally {
      setBusy(false);
    }
  };
  const thread = async () => {
    setBusy(true);
    setErr(null);
    try {
      await client.mutation("club.createClubThread", { clubId, name: name.trim(), isPublished: true, order: 1, readPermission: 0, writePermission: 2 });
      onClose();
    } catch {
      setErr("Failed to create thread");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Create official club" onClose={onClose}>
      {!clubId ? (
        <>
          <h2>Create official club</h2>
          <p>The official club of {game.title} is created in the community service as a public, published club and linked to the game.</p>
          <button className="primary" disabled={busy} onClick={() => void create()}>Create club</button>
        </>
      ) : (
        <>
          <h2>Create your first thread</h2>
          <input aria-label="Thread name" placeholder="e.g. General" maxLength={50} value={name} onChange={(e) => setName(e.target.value.slice(0, 50))} />
          <small className="muted">Everyone can read this thread; club members and above can write in it.</small>
          <div className="row"><button onClick={onClose}>Later</button><button className="primary" disabled={busy || !name.trim()} onClick={() => void thread()}>Create thread</button></div>
        </>
      )}
      {err && <p className="error">{err}</p>}
    </Modal>
  );
}

export function PageButtons({ page, pages, setPage }: { page: number; pages: number; setPage(p: number): void }) {
  if (pages <= 1) return null;
  const all = Array.from({ length: pages }, (_, i) => i);
  const shown = pages <= 7 ? all : all.filter((i) => i === 0 || i === pages - 1 || Math.abs(i - page) <= 1);
  const out: (number | "···")[] = [];
  shown.forEach((i, k) => {
    if (k > 0 && i - shown[k - 1] > 1) out.push("···");
    out.push(i);
  });
  return <nav className="row" aria-label="Pages">{out.map((p, i) => (p === "···" ? <span key={`g${i}`}>···</span> : <button key={p} className={p === page ? "primary" : ""} onClick={() => setPage(p)}>{p + 1}</button>))}</nav>;
}

export function DeveloperGames() {
  const { data, page, pages, setPage } = useCursorPages<DevGame>("games.getMyGamesPaginated", {});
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
            const miss = g.missing ?? [];
            return (
              <tr key={g._id}>
                <td><Link to={`/developer/games/${g._id}`} className="row"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /><span className="col" style={{ gap: 0 }}><strong>{g.title}</strong><small className="muted">{(g.genres ?? []).slice(0, 2).join(", ")}{(g.genres?.length ?? 0) > 2 ? ` +${g.genres!.length - 2}` : ""}</small></span></Link></td>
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

interface ApiToken { _id: string; label: string; createdAt: number; lastUsedAt?: number; revokedAt?: number }

export function ApiTokensPage() {
  const client = useBackend();
  const tokens = useQuery<ApiToken[]>("apiTokens.listApiTokens", {});
  const [label, setLabel] = useState("");
  const [fresh, setFresh] = useState<string | null>(null);
  const create = async () => {
    const r = await client.mutation<{ token: string }>("apiTokens.createApiToken", { label: label.trim() || "CLI token" });
    setFresh(r.token);
    setLabel("");
  };
  return (
    <div className="col">
      <h2>API Tokens</h2>
      <p className="muted">The build tool uses these tokens to publish builds from your machine.</p>
      <div className="row">
        <input aria-label="New token label" placeholder="e.g. Build machine" value={label} onChange={(e) => setLabel(e.target.value)} />
        <button className="primary" onClick={() => void create()}>Create token</button>
      </div>
      {fresh && (
        <div className="card col">
          <code data-testid="new-token">{fresh}</code>
          <small>Copy this token now — it won't be shown again.</small>
          <div className="row"><CopyButton text={fresh} /><button onClick={() => setFresh(null)}>Done</button></div>
        </div>
      )}
      {tokens === undefined ? <p>Loading…</p> : tokens.length === 0 ? <p className="muted">No tokens yet.</p> : (
        <table><tbody>{tokens.map((t) => (
          <tr key={t._id}>
            <td><strong>{t.label}</strong><br /><small className="muted">{[`Created ${shortUs(t.createdAt)}`, t.lastUsedAt && `Last used ${shortUs(t.lastUsedAt)}`, t.revokedAt && `Revoked ${shortUs(t.revokedAt)}`].filter(Boolean).join(" · ")}</small></td>
            <td>{!t.revokedAt && <button onClick={() => void client.mutation("apiTokens.revokeApiToken", { tokenId: t._id })}>Revoke</button>}</td>
          </tr>
        ))}</tbody></table>
      )}
    </div>
  );
}

export function AddGamePage() {
  const nav = useNavigate();
  if (!isDesktop())
    return (
      <div className="card col center">
        <h2>Launcher Required</h2>
        <p>Game uploads are only available in the Ormix Launcher. Download the launcher to publish and manage your games.</p>
        <a className="badge" href={config.launcherUrl} target="_blank" rel="noopener noreferrer">Download the launcher</a>
      </div>
    );
  return (
    <div className="col">
      <h2>Add a New Game</h2>
      <p className="muted">Start with the basics — you'll add media and uploads after creating the draft.</p>
      <ol><li>Create the draft listing.</li><li>Add the thumbnail, media and builds in the editor.</li><li>Submit it for review.</li></ol>
      <GameForm onSaved={(id) => nav(`/developer/games/${id}`)} onCancel={() => nav("/developer/games")} />
    </div>
  );
}
