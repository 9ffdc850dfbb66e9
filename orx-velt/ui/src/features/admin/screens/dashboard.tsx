// The administration pages under /dashboard (admins only): overview with the
// review queue, game review, catalogue, featured and promoted lists,
// developer requests, refund requests and add-on review.
import { useEffect, useState } from "react";
import { Link, NavLink, Outlet, useNavigate, useParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { formatPlayTime, formatPrice, formatSize } from "../../../shared/lib/format";
import { sortAllowed } from "../../../shared/lib/rules";
import { GENRES, PLATFORMS } from "../../storefront/screens/storefront";
import { PlatformIcons } from "../../games/components/games";
import { MenuButton, Spinner } from "../../../shared/components/ui";
import { PageButtons, useCursorPages } from "../../developer/screens/portal";

const TABS: [string, string][] = [["/dashboard", "Overview"], ["/dashboard/games", "Games"], ["/dashboard/featured", "Featured"], ["/dashboard/promoted", "Promoted"], ["/dashboard/developers", "Developers"], ["/dashboard/refunds", "Refunds"], ["/dashboard/dlc", "Add-ons"]];
const shortUs = (ms?: number) => (ms ? new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }) : "—");
const money = (c: number) => `$${(c / 100).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

export function AdminLayout() {
  return (
    <div className="col" data-testid="admin-dashboard">
      <nav className="tabs" aria-label="Admin dashboard navigation">
        {TABS.map(([to, l]) => <NavLink key={to} to={to} end={to === "/dashboard"} className={({ isActive }) => (isActive ? "active" : "")}>{l}</NavLink>)}
      </nav>
      <Outlet />
    </div>
  );
}

interface Stats { games: { approved: number; total: number; pending_review: number; draft: number; rejected: number }; revenue: { total: number; sales: number }; users: { total: number; developers: number } }
interface QueueGame { _id: string; title: string; developer?: string; thumbnailUrl?: string; _creationTime: number }

export function AdminOverview() {
  const s = useQuery<Stats>("adminAnalytics.getAdminStats", {});
  const q = usePaginatedQuery<QueueGame>("games.listPendingReview", {}, 20);
  return (
    <div className="col">
      <h1>Admin Dashboard</h1>
      <p className="muted">Platform administration and management</p>
      <div className="grid">
        {!s ? Array.from({ length: 4 }, (_, i) => <div key={i} className="skeleton" style={{ height: 90 }} />) : (
          <>
            <div className="card col"><small>Live games</small><strong>{s.games.approved}</strong><small>{s.games.total} total</small></div>
            <div className="card col"><small>Total revenue</small><strong>{money(s.revenue.total)}</strong><small>{s.revenue.sales} sales</small></div>
            <div className="card col"><small>Users</small><strong>{s.users.total}</strong></div>
            <div className="card col"><small>Developers</small><strong>{s.users.developers}</strong></div>
          </>
        )}
      </div>
      {s && <div className="row"><span className="badge">In review {s.games.pending_review}</span><span className="badge">Draft {s.games.draft}</span><span className="badge">Rejected {s.games.rejected}</span></div>}
      <h2>Review queue ({q.results.length}{q.status === "CanLoadMore" ? "+" : ""})</h2>
      {q.status === "LoadingFirstPage" ? <Spinner /> : q.results.length === 0 ? <p>No games awaiting review. 🎉</p> : q.results.map((g) => (
        <div key={g._id} className="row card"><img src={assetUrl(g.thumbnailUrl)} width={32} alt="" /><strong>{g.title}</strong><span className="muted">{g.developer}</span><Link to={`/dashboard/review/${g._id}`}>Review →</Link></div>
      ))}
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}

interface BuildRow { _id: string; version: string; fileSize: number; installSize: number; launchPath?: string; distribution: { kind: string; downloadUrl?: string }; sha256?: string; platform?: string }
function Builds({ builds }: { builds?: BuildRow[] }) {
  if (!builds?.length) return <p className="muted">No builds.</p>;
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
function Decision({ pending, approve, reject, onDone }: { pending: boolean; approve(): Promise<unknown>; reject(reason: string): Promise<unknown>; onDone(): void }) {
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
      {err && <p className="error">{err}</p>}
    </div>
  );
}

interface ReviewGame { _id: string; title: string; developer?: string; publisher?: string; price: number; status: string; shortDescription?: string; description?: string; thumbnailUrl?: string; media?: { _id: string; kind: string; storageKey: string; order: number }[]; builds?: BuildRow[] }

export function AdminGameReview() {
  const { gameId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const g = useQuery<ReviewGame | null>("games.getGame", { gameId });
  if (g === undefined) return <p>Loading…</p>;
  if (!g) return <p>Game not found.</p>;
  return (
    <div className="col">
      <Link to="/dashboard">← Review queue</Link>
      <h1>{g.title}</h1>
      <span>{g.developer} · {g.publisher} · {formatPrice(g.price)}</span>
      {g.status !== "pending_review" && <p className="muted">This game is {g.status}, not pending review.</p>}
      <h3>Overview</h3>
      <p style={{ whiteSpace: "pre-wrap" }}>{g.shortDescription}</p>
      <p style={{ whiteSpace: "pre-wrap" }}>{g.description}</p>
      <h3>Thumbnail</h3>
      {g.thumbnailUrl ? <img src={assetUrl(g.thumbnailUrl)} width={120} alt="" /> : <p className="muted">No thumbnail uploaded.</p>}
      <h3>Media</h3>
      {!g.media?.length ? <p className="muted">No media uploaded.</p> : <div className="row">{[...g.media].sort((a, b) => a.order - b.order).map((m) => <span key={m._id} className="col">{m.kind === "video" ? <span className="badge">Video</span> : <img src={assetUrl(m.storageKey)} width={120} alt="" />}</span>)}</div>}
      <h3>Builds</h3>
      <Builds builds={g.builds} />
      <Decision pending={g.status === "pending_review"} approve={() => client.mutation("games.approveGame", { gameId })} reject={(reason) => client.mutation("games.rejectGame", { gameId, reason })} onDone={() => nav("/dashboard")} />
    </div>
  );
}

const STATUS_FILTERS: [string, string][] = [["all", "All"], ["approved", "Approved"], ["pending_review", "Pending"], ["draft", "Draft"], ["rejected", "Rejected"]];
const SORTS: [string, string][] = [["new", "Newest first"], ["alphabetical", "Alphabetical"], ["price_asc", "Price: Low to High"], ["price_desc", "Price: High to Low"]];
interface CatalogGame { _id: string; title: string; developer?: string; genres?: string[]; platforms?: Record<string, boolean>; price: number; originalPrice?: number; downloads?: number; status: string; _creationTime: number }

function RowActions({ g }: { g: CatalogGame }) {
  const client = useBackend();
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const act = async (fn: string) => {
    setBusy(true);
    try {
      await client.mutation(fn, { gameId: g._id });
    } catch (e) {
      alert(failureText(e, "Action failed"));
    } finally {
      setBusy(false);
      setConfirm(false);
    }
  };
  if (busy) return <Spinner />;
  return (
    <MenuButton label="Game actions" content="⋯" onClose={() => setConfirm(false)}>
      <button role="menuitem" onClick={() => void act("featuredGames.addFeatured")}>Feature</button>
      <button role="menuitem" onClick={() => void act("promotedGames.addPromoted")}>Promote</button>
      {g.status === "draft" && (confirm ? <button role="menuitem" className="error" onClick={() => void act("games.deleteGame")}>Confirm delete</button> : <button role="menuitem" data-keep-open="" onClick={() => setConfirm(true)}>Delete</button>)}
    </MenuButton>
  );
}

function GameRow({ g }: { g: CatalogGame }) {
  const disc = g.originalPrice && g.originalPrice > g.price ? Math.round((1 - g.price / g.originalPrice) * 100) : 0;
  return (
    <tr>
      <td>{g.title}</td><td>{g.developer}</td>
      <td>{(g.genres ?? []).slice(0, 2).join(", ")}{(g.genres?.length ?? 0) > 2 ? ` +${g.genres!.length - 2}` : ""}</td>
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
  const { data, page, pages, setPage } = useCursorPages<CatalogGame>("games.adminListGames", args);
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

function SpotList({ kind }: { kind: "featured" | "promoted" }) {
  const client = useBackend();
  const f = kind === "featured";
  const list = useQuery<{ game: CatalogGame; addedAt?: number; _creationTime?: number }[]>(f ? "featuredGames.listFeaturedAdmin" : "promotedGames.listPromotedAdmin", {});
  return (
    <div className="col">
      <Link to="/dashboard">← Dashboard</Link>
      <h1>{f ? "Featured games" : "Promoted games"}</h1>
      <p className="muted">{f ? "The home page spotlight." : "The home page promotions."} Games are added from the catalogue.</p>
      <table>
        <thead><tr><th>Game</th><th>Developer</th><th>Genres</th><th>Platforms</th><th>Price</th><th>Added</th><th>Actions</th></tr></thead>
        <tbody>
          {list === undefined ? <tr><td colSpan={7}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={7}>{f ? "No featured games yet. Feature games from the all games table." : "No promoted games yet. Promote games from the all games table."}</td></tr> : list.map(({ game: g, addedAt, _creationTime }) => (
            <tr key={g._id}><td>{g.title}</td><td>{g.developer}</td><td>{(g.genres ?? []).slice(0, 2).join(", ")}</td><td><PlatformIcons platforms={g.platforms} /></td><td>{formatPrice(g.price)}</td><td>{shortUs(addedAt ?? _creationTime)}</td>
              <td><button onClick={() => void client.mutation(f ? "featuredGames.removeFeatured" : "promotedGames.removePromoted", { gameId: g._id })}>Remove</button></td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
export const AdminFeatured = () => <SpotList kind="featured" />;
export const AdminPromoted = () => <SpotList kind="promoted" />;

interface DevRequest { _id: string; requesterNickname?: string; requesterEmail?: string; organizationName: string; country: string; status: string; _creationTime: number }
function DevRowMenu({ r }: { r: DevRequest }) {
  const client = useBackend();
  return (
    <MenuButton label="Request actions" content="⋯">
      <button role="menuitem" disabled={r.status === "approved"} onClick={() => void client.mutation("developers.approveDeveloper", { requestId: r._id })}>Approve</button>
      <button role="menuitem" disabled={r.status === "denied"} onClick={() => void client.mutation("developers.denyDeveloper", { requestId: r._id })}>Deny</button>
    </MenuButton>
  );
}
export function AdminDevelopers() {
  const list = useQuery<DevRequest[]>("developers.listDevelopers", {});
  return (
    <div className="col">
      <h1>Developer requests</h1>
      <p className="muted">Review requests to become a developer. Approving grants the developer role; denying reverts it.</p>
      <table>
        <thead><tr><th>Requester</th><th>Organization</th><th>Country</th><th>Status</th><th>Requested</th><th>Actions</th></tr></thead>
        <tbody>{list === undefined ? <tr><td colSpan={6}><Spinner /></td></tr> : list.length === 0 ? <tr><td colSpan={6}>No developer requests yet.</td></tr> : list.map((r) => (
          <tr key={r._id}><td>{r.requesterNickname} <small className="muted">{r.requesterEmail}</small></td><td>{r.organizationName}</td><td>{r.country}</td><td>{r.status}</td><td>{shortUs(r._creationTime)}</td><td><DevRowMenu r={r} /></td></tr>
        ))}</tbody>
      </table>
    </div>
  );
}

const LIST_REASON: Record<string, string> = { accidental_purchase: "Accidental purchase", technical_issues: "Doesn't work", not_as_expected: "Not as expected", found_better_price: "Better price found", other: "Other" };
const REVIEW_REASON: Record<string, string> = { accidental_purchase: "Accidental purchase", technical_issues: "Doesn't work / technical issues", not_as_expected: "Not what they expected", found_better_price: "Found a better price", other: "Other" };
const REFUND_FILTERS: [string, string][] = [["all", "All"], ["pending", "Pending"], ["approved", "Approved"], ["rejected", "Rejected"], ["completed", "Completed"]];
interface Refund {
  refundRequestId: string; requestedAt: number; gameName: string; reason: string; reasonDetail?: string; playtimeSecondsAtRequest: number; status: string; requesterNickname?: string; requesterEmail?: string; purchasedAt?: number;
  payment?: { currency: string; amount: number; method: string; txHash?: string; gatewayTransactionId?: string }; reviewerNickname?: string; reviewedAt?: number; adminNote?: string;
}

export function AdminRefunds() {
  const [status, setStatus] = useState("all");
  const q = usePaginatedQuery<Refund>("refunds.listRefundRequests", status === "all" ? {} : { status }, 20);
  return (
    <div className="col">
      <h1>Refund requests</h1>
      <p className="muted">Review purchase refund requests. Approving doesn't move any money — mark it refunded once the payout has actually been processed, which revokes the game from the user's library.</p>
      <div className="row">{REFUND_FILTERS.map(([v, l]) => <button key={v} aria-pressed={status === v} className={status === v ? "primary" : ""} onClick={() => setStatus(v)}>{l}</button>)}</div>
      <table>
        <thead><tr><th>Requested</th><th>User</th><th>Game</th><th>Reason</th><th>Playtime</th><th>Status</th><th>Actions</th></tr></thead>
        <tbody>{q.status === "LoadingFirstPage" ? <tr><td colSpan={7}><Spinner /></td></tr> : q.results.length === 0 ? (
          <tr><td colSpan={7}>No {status === "all" ? "" : `${REFUND_FILTERS.find((f) => f[0] === status)?.[1].toLowerCase()} `}refund requests.</td></tr>
        ) : q.results.map((r) => (
          <tr key={r.refundRequestId}><td>{shortUs(r.requestedAt)}</td><td>{r.requesterNickname}</td><td>{r.gameName}</td><td>{LIST_REASON[r.reason] ?? r.reason}</td><td>{formatPlayTime(r.playtimeSecondsAtRequest)}</td><td>{r.status}</td><td><Link to={`/dashboard/refunds/${r.refundRequestId}`}>Review →</Link></td></tr>
        ))}</tbody>
      </table>
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}

export function AdminRefundReview() {
  const { refundId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const r = useQuery<Refund | null>("refunds.getRefundRequest", { refundRequestId: refundId });
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  if (r === undefined) return <p>Loading…</p>;
  if (!r) return <p>Refund request not found.</p>;
  const run = async (fn: string, args: Record<string, unknown>) => {
    setBusy(true);
    setErr(null);
    try {
      await client.mutation(fn, { refundRequestId: refundId, ...args });
      nav("/dashboard/refunds");
    } catch (e) {
      setErr(failureText(e, "Action failed"));
    } finally {
      setBusy(false);
    }
  };
  const p = r.payment;
  return (
    <div className="col">
      <Link to="/dashboard/refunds">← Refund requests</Link>
      <h1>{r.gameName}</h1>
      <p>Requested by {r.requesterNickname} ({r.requesterEmail}) on {new Date(r.requestedAt).toLocaleString()}</p>
      <p><strong>Reason</strong> {REVIEW_REASON[r.reason] ?? r.reason}{r.reasonDetail ? ` — ${r.reasonDetail}` : ""}</p>
      <h3>Purchase</h3>
      <table><tbody>
        <tr><td>Purchased</td><td>{r.purchasedAt ? new Date(r.purchasedAt).toLocaleString() : "—"}</td></tr>
        <tr><td>Playtime at request</td><td>{formatPlayTime(r.playtimeSecondsAtRequest)}</td></tr>
        <tr><td>Paid</td><td>{p ? (p.currency === "ormix" ? `${p.amount} ORMIX` : money(p.amount)) : "—"}</td></tr>
        <tr><td>Payment method</td><td>{p?.method ?? "—"}</td></tr>
        <tr><td>Tx hash</td><td>{p?.txHash ?? "—"}</td></tr>
        <tr><td>Gateway transaction</td><td>{p?.gatewayTransactionId ?? "—"}</td></tr>
      </tbody></table>
      {r.reviewedAt && <p>Reviewed by {r.reviewerNickname ?? "an admin"} on {new Date(r.reviewedAt).toLocaleString()}{r.adminNote ? <> · Note: {r.adminNote}</> : null}</p>}
      {r.status === "pending" && (
        <div className="col">
          <p>The game has already been locked (not installable/playable) since this request was submitted. Rejecting restores the user's access immediately.</p>
          <textarea aria-label="Admin note" placeholder="Optional note (shown to the user if rejected)…" value={note} onChange={(e) => setNote(e.target.value)} />
          <div className="row">
            <button className="primary" disabled={busy} onClick={() => void run("refunds.reviewRefundRequest", { decision: "approved", ...(note.trim() ? { adminNote: note.trim() } : {}) })}>{busy ? "Working…" : "Approve"}</button>
            <button disabled={busy} onClick={() => void run("refunds.reviewRefundRequest", { decision: "rejected", ...(note.trim() ? { adminNote: note.trim() } : {}) })}>{busy ? "Working…" : "Reject"}</button>
          </div>
        </div>
      )}
      {r.status === "approved" && (
        <div className="col">
          <p>Approved — the game is already locked. Once the refund payment has actually been processed manually, mark it refunded to close out this request.</p>
          <button className="primary" disabled={busy} onClick={() => void run("refunds.markRefundCompleted", {})}>{busy ? "Working…" : "Mark Refunded"}</button>
        </div>
      )}
      {err && <p className="error">{err}</p>}
    </div>
  );
}

const DLC_FILTERS: [string, string][] = [["all", "All"], ["pending_review", "Pending review"], ["approved", "Approved"], ["rejected", "Rejected"], ["draft", "Draft"]];
interface AdminDlc { _id: string; title: string; gameTitle?: string; price: number; status: string; key?: string; shortDescription?: string; description?: string; builds?: BuildRow[] }

export function AdminDlcList() {
  const [status, setStatus] = useState("pending_review");
  const q = usePaginatedQuery<AdminDlc>("dlc.adminListDlc", status === "all" ? {} : { status }, 20);
  return (
    <div className="col">
      <h1>Add-ons (DLC)</h1>
      <p className="muted">Review DLC submitted by developers. Each add-on has its own approval, independent of its base game.</p>
      <div className="row">{DLC_FILTERS.map(([v, l]) => <button key={v} aria-pressed={status === v} className={status === v ? "primary" : ""} onClick={() => setStatus(v)}>{l}</button>)}</div>
      <table>
        <thead><tr><th>Add-on</th><th>Game</th><th>Price</th><th>Status</th><th>Actions</th></tr></thead>
        <tbody>{q.status === "LoadingFirstPage" ? <tr><td colSpan={5}><Spinner /></td></tr> : q.results.length === 0 ? (
          <tr><td colSpan={5}>No {status === "all" ? "" : `${status.replace(/_/g, " ")} `}add-ons.</td></tr>
        ) : q.results.map((d) => (
          <tr key={d._id}><td>{d.title}</td><td>{d.gameTitle}</td><td>{formatPrice(d.price)}</td><td>{d.status}</td><td><Link to={`/dashboard/dlc/${d._id}`}>Review →</Link></td></tr>
        ))}</tbody>
      </table>
      {q.status === "CanLoadMore" && <button onClick={() => q.loadMore(20)}>Load more</button>}
    </div>
  );
}

export function AdminDlcReview() {
  const { dlcId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const d = useQuery<AdminDlc | null>("dlc.adminGetDlc", { dlcId });
  if (d === undefined) return <p>Loading…</p>;
  if (!d) return <p>Add-on not found.</p>;
  return (
    <div className="col">
      <Link to="/dashboard/dlc">← Add-on queue</Link>
      <h1>{d.title}</h1>
      {d.status !== "pending_review" && <p className="muted">This add-on is {d.status}, not pending review.</p>}
      <h3>Overview</h3>
      <p style={{ whiteSpace: "pre-wrap" }}>{d.shortDescription}</p>
      <p style={{ whiteSpace: "pre-wrap" }}>{d.description}</p>
      <h3>Download</h3>
      {d.builds?.length ? <Builds builds={d.builds} /> : <p>No build — this add-on is a content unlock the base game checks for (key: {d.key}).</p>}
      <Decision pending={d.status === "pending_review"} approve={() => client.mutation("dlc.approveDlc", { dlcId })} reject={(reason) => client.mutation("dlc.rejectDlc", { dlcId, reason })} onDone={() => nav("/dashboard/dlc")} />
    </div>
  );
}
