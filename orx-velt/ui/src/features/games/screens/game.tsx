import { useEffect, useRef, useState } from "react";
import { Link, NavLink, Outlet, useNavigate, useOutletContext, useParams, useSearchParams } from "react-router-dom";
import { assetUrl, config } from "../../../shared/config";
import { usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { isDesktop } from "../../../shared/native/bridge";
import { ageInYears, daysInMonth, formatPrice, formatSize, ratingClass, ratingInfo } from "../../../shared/lib/format";
import { isMobileDevice } from "../../../shared/lib/platform";
import { readDob, recordClubVisit, writeText } from "../../../shared/lib/storage";
import { useModalStore } from "../../../shared/stores/modal";
import { DlcRow, GameActionButton } from "../components/GameAction";
import { useWishlist } from "../hooks";
import type { GameSummary } from "../rules";
import { PlatformIcons } from "../components/games";
import { CenteredSpinner } from "../../../shared/components/ui";

type Req = Partial<Record<"os" | "processor" | "memory" | "graphics" | "storage" | "additionalNotes", string>>;
export interface GameDetail extends GameSummary {
  logoUrl?: string;
  contentRating?: string;
  description?: string;
  tags?: string[];
  copyright?: string;
  media?: { _id: string; kind: string; storageKey: string; order: number }[];
  achievements?: { _id: string; name: string; reward?: string; description?: string; thumbnailUrl?: string }[];
  dlc?: { _id: string; title: string; slug: string; price: number; ormixPrice?: number; shortDescription?: string; hasWindowsBuild: boolean; hasMacosBuild: boolean }[];
  systemRequirements?: Partial<Record<"windows" | "macos" | "android" | "ios", { minimum: Req; recommended?: Req }>>;
  languages?: { audio: string[]; text: string[] };
  wishlisted?: boolean;
  purchased?: boolean;
  developer?: string;
  publisher?: string;
  communityId?: string;
  androidBuild?: { distribution: { kind: string; storageKey?: string; downloadUrl?: string }; fileSize: number };
}

const useGame = () => useOutletContext<GameDetail>();

export function GamePageFrame() {
  const { gameId: slug } = useParams();
  const navigate = useNavigate();
  const game = useQuery<GameDetail | null>("games.getGameDetail", slug ? { slug } : "skip");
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
        <div><Outlet context={game} /></div>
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

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

function AgeGate({ children, rating }: { children: React.ReactNode; rating?: string }) {
  const [dob, setDob] = useState(readDob());
  const [y, setY] = useState<number | "">("");
  const [m, setM] = useState<number | "">("");
  const [d, setD] = useState<number | "">("");
  if (ratingClass(rating) !== "18") return <>{children}</>;
  if (dob) {
    if (ageInYears(dob) >= 18) return <>{children}</>;
    return (
      <div className="card col center">
        <h2>You cannot view this content</h2>
        <p>This title is restricted to viewers aged 18 and over.</p>
        <Link to="/browse" className="badge">Back to Store</Link>
      </div>
    );
  }
  const year = new Date().getFullYear();
  const days = y && m ? daysInMonth(y, m) : 31;
  return (
    <div className="card col center">
      <h2>Enter your date of birth to continue</h2>
      <p>This title is rated 18+. We ask once and remember your answer.</p>
      <div className="row">
        <select aria-label="Year" value={y} onChange={(e) => setY(Number(e.target.value))}><option value="">Year</option>{Array.from({ length: 100 }, (_, i) => year - i).map((v) => <option key={v} value={v}>{v}</option>)}</select>
        <select aria-label="Month" value={m} onChange={(e) => setM(Number(e.target.value))}><option value="">Month</option>{MONTHS.map((n, i) => <option key={n} value={i + 1}>{n}</option>)}</select>
        <select aria-label="Day" value={d} onChange={(e) => setD(Number(e.target.value))}><option value="">Day</option>{Array.from({ length: days }, (_, i) => i + 1).map((v) => <option key={v} value={v}>{v}</option>)}</select>
      </div>
      <div className="row">
        <button
          className="primary"
          disabled={!y || !m || !d}
          onClick={() => {
            const v = { year: y as number, month: m as number, day: Math.min(d as number, daysInMonth(y as number, m as number)) };
            writeText("ormix:dob", JSON.stringify(v));
            setDob(v);
          }}
        >
          Continue
        </button>
        <Link to="/browse" className="badge">Back to Store</Link>
      </div>
    </div>
  );
}

function MediaViewer({ media }: { media: GameDetail["media"] }) {
  const items = [...(media ?? [])].sort((a, b) => a.order - b.order);
  const [i, setI] = useState(0);
  const drag = useRef<{ x: number; t: number } | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    (strip.current?.children[i] as HTMLElement | undefined)?.scrollIntoView?.({ inline: "center", block: "nearest" });
  }, [i]);
  if (items.length === 0) return <p className="muted">No media available.</p>;
  const cur = items[i % items.length];
  const go = (d: number) => setI((v) => (v + d + items.length) % items.length);
  return (
    <div className="col">
      <div
        style={{ position: "relative" }}
        onPointerDown={(e) => (drag.current = { x: e.clientX, t: performance.now() })}
        onPointerUp={(e) => {
          const dd = drag.current;
          drag.current = null;
          if (!dd) return;
          const dx = e.clientX - dd.x;
          if (Math.abs(dx) > 80 || (Math.abs(dx) / Math.max(0.001, (performance.now() - dd.t) / 1000) > 500 && Math.abs(dx) > 5)) go(dx < 0 ? 1 : -1);
        }}
      >
        {cur.kind === "video" ? <video className="banner" src={assetUrl(cur.storageKey)} muted loop controls autoPlay /> : <img className="banner" src={assetUrl(cur.storageKey)} alt="" />}
        <button aria-label="Previous" style={{ position: "absolute", left: 8, top: "45%" }} onClick={() => go(-1)}>‹</button>
        <button aria-label="Next" style={{ position: "absolute", right: 8, top: "45%" }} onClick={() => go(1)}>›</button>
      </div>
      <div className="carousel" ref={strip} style={{ overflowX: "auto" }}>
        {items.map((m, k) => (
          <img key={m._id} src={assetUrl(m.storageKey)} width={96} height={54} style={{ opacity: k === i ? 1 : 0.5, objectFit: "cover", borderRadius: 6 }} onClick={() => setI(k)} alt="" />
        ))}
      </div>
    </div>
  );
}

function Requirements({ game }: { game: GameDetail }) {
  const reqs = game.systemRequirements ?? {};
  const keys = (["windows", "macos", "android", "ios"] as const).filter((k) => reqs[k]);
  const [tab, setTab] = useState(keys[0]);
  const langs = game.languages;
  if (!keys.length && !langs?.audio.length && !langs?.text.length && !game.copyright) return null;
  const r = tab ? reqs[tab] : undefined;
  const rows: [keyof Req, string][] = [["os", "OS"], ["processor", "Processor"], ["memory", "Memory"], ["graphics", "Graphics"], ["storage", "Storage"], ["additionalNotes", "Additional Notes"]];
  const names = { windows: "Windows", macos: "macOS", android: "Android", ios: "iOS" };
  return (
    <section className="section">
      <small className="muted">Before you play</small>
      <h2>System Requirements</h2>
      <div className="row">{keys.map((k) => <button key={k} className={k === tab ? "primary" : ""} onClick={() => setTab(k)}>{names[k]}</button>)}</div>
      {r && (
        <table>
          <thead><tr><th>Specification</th><th>Minimum</th>{r.recommended && <th>Recommended</th>}</tr></thead>
          <tbody>
            {rows.filter(([k]) => r.minimum?.[k] || r.recommended?.[k]).map(([k, l]) => (
              <tr key={k}><td>{l}</td><td>{r.minimum?.[k] || "—"}</td>{r.recommended && <td>{r.recommended[k] || "—"}</td>}</tr>
            ))}
          </tbody>
        </table>
      )}
      {(langs?.audio.length || langs?.text.length) ? (
        <div><h3>Supported Languages</h3><p>Audio: {langs!.audio.join(", ")}</p><p>Text: {langs!.text.join(", ")}</p></div>
      ) : null}
      {game.copyright && <small className="muted">{game.copyright}</small>}
    </section>
  );
}

export function GameOverviewTab() {
  const game = useGame();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const unlocked = useQuery<string[]>("achievements.listUnlockedForUser", signedIn ? { gameId: game._id } : "skip");
  const ach = game.achievements ?? [];
  return (
    <AgeGate rating={game.contentRating}>
      <MediaViewer media={game.media} />
      {game.shortDescription && <p>{game.shortDescription}</p>}
      {(game.genres?.length || game.tags?.length) ? (
        <section className="section">
          <h2>Genres &amp; Features</h2>
          <p>{game.genres?.length ? game.genres.join(" · ") : "—"}</p>
          <p className="muted">{game.tags?.length ? game.tags.join(" · ") : "—"}</p>
        </section>
      ) : null}
      {game.description && <section className="section"><h2>About this game</h2><p style={{ whiteSpace: "pre-wrap" }}>{game.description}</p></section>}
      {ach.length > 0 && (
        <section className="section">
          <small className="muted">{unlocked ? `${unlocked.length}/${ach.length} unlocked` : `${ach.length} to unlock`}</small>
          <h2>Achievements</h2>
          {ach.map((a) => (
            <div key={a._id} className="row card">
              {a.thumbnailUrl && <img src={assetUrl(a.thumbnailUrl)} width={40} height={40} alt="" />}
              <strong>{a.name}</strong>
              {a.reward && <span>Reward: {a.reward}</span>}
              <small className="muted">{a.description}</small>
              {unlocked?.includes(a._id) && <span aria-label="Unlocked">✓</span>}
            </div>
          ))}
        </section>
      )}
      {(game.dlc?.length ?? 0) > 0 && (
        <section className="section">
          <small className="muted">Expand your game</small>
          <h2>DLC &amp; Add-Ons</h2>
          <div className="col">{game.dlc!.map((d) => <DlcRow key={d._id} gameId={game._id} dlc={d} />)}</div>
        </section>
      )}
      <Requirements game={game} />
    </AgeGate>
  );
}

export function GameAchievementsTab() {
  const game = useGame();
  const list = useQuery<GameDetail["achievements"] | null>("achievements.listBySlug", { slug: game.slug });
  if (list === undefined) return <p>Loading…</p>;
  if (list === null) return <p>Game not found.</p>;
  if (list!.length === 0) return <p className="muted">No achievements available.</p>;
  return (
    <div className="col">
      {list!.map((a) => (
        <div key={a._id} className="row card">
          {a.thumbnailUrl && <img src={assetUrl(a.thumbnailUrl)} width={40} height={40} alt="" />}
          <strong>{a.name}</strong> {a.reward && <span>{a.reward}</span>} <small className="muted">{a.description}</small>
        </div>
      ))}
    </div>
  );
}

export function GameFaqsTab() {
  const game = useGame();
  return (
    <div className="card col center">
      <img src="/assets/smile-logo.png" width={48} alt="Vexhall" />
      <p>Detailed FAQs for {game.title} live on Vexhall, where the game's developer manages them. Visit the community to read them.</p>
      <a href={`${config.communityUrl}/club/${game.communityId ?? ""}`} target="_blank" rel="noopener noreferrer" className="badge">View on Vexhall</a>
    </div>
  );
}

interface PostCard { id: string; title?: string; contentSnippet?: string; author?: { nickname?: string }; likeCount?: number; commentCount?: number; createdAt?: number }

export function GameCommunityTab() {
  const game = useGame();
  const [sp] = useSearchParams();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const clubId = game.communityId;
  useEffect(() => void (clubId && recordClubVisit(clubId)), [clubId]);
  const role = useQuery<number | null>("club.getMyClubRole", signedIn && clubId ? { clubId } : "skip");
  const tabParam = sp.get("tab") ?? "";
  const tab = ["hot", "my", "my-comments"].includes(tabParam) ? tabParam : "";
  const fn = tab === "hot" ? "post.getClubHotPosts" : tab === "my" ? "post.getMyClubPosts" : tab === "my-comments" ? "post.getMyClubComments" : "post.getClubNewPosts";
  const mine = tab === "my" || tab === "my-comments";
  const list = usePaginatedQuery<PostCard & { isReply?: boolean; post?: PostCard; content?: string; replyCount?: number }>(fn, clubId && (!mine || signedIn) ? { clubId } : "skip", 20);
  const sentinel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = sentinel.current;
    if (!el || list.status !== "CanLoadMore") return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && list.loadMore(20), { rootMargin: "100px" });
    io.observe(el);
    return () => io.disconnect();
  }, [list.status]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!clubId)
    return (
      <div className="card col">
        <h2>The community lives on Vexhall</h2>
        <p>The developer hasn't linked a community here yet. An active fan community may already be waiting for you — discussions, events, and more.</p>
        <div className="row">{["Discussions", "Events", "Guides", "Leaderboards"].map((c) => <span key={c} className="chip">{c}</span>)}</div>
        <a className="badge" href={config.communityUrl} target="_blank" rel="noopener noreferrer">{game.title ? `Find ${game.title} on Vexhall` : "Find the community on Vexhall"}</a>
      </div>
    );
  const base = `/games/${game.slug}/community`;
  return (
    <div className="col">
      <div className="row" style={{ justifyContent: "space-between" }}>
        <nav className="tabs" aria-label="Post lists">
          {[["", "New"], ["hot", "Hot"], ["my", "My Posts"], ["my-comments", "My Comments"]].map(([v, l]) => (
            <Link key={v} to={v ? `${base}?tab=${v}` : base} className={tab === v ? "active" : ""}>{l}</Link>
          ))}
        </nav>
        {signedIn && role === undefined ? null : role != null && role >= 2 ? (
          <button className="primary" onClick={() => open("CreatePostModal", { clubId })}>Create Post</button>
        ) : role != null ? null : (
          <button className="primary" onClick={() => (signedIn ? open("JoinClub", { clubId }) : open("LoginRequired", { message: "Sign in to join this community." }))}>Join Club</button>
        )}
      </div>
      <a href={`${config.communityUrl}/clubs/${clubId}`} target="_blank" rel="noopener noreferrer" className="muted">Powered by Vexhall</a>
      {mine && !signedIn ? <p>Sign in to see your activity.</p> : list.status === "LoadingFirstPage" ? <p>Loading...</p> : list.results.length === 0 ? (
        <p className="muted">{tab === "my-comments" ? "No comments yet." : "No posts yet."}</p>
      ) : tab === "my-comments" ? (
        list.results.map((c) => (
          <div key={c.id} className="card">
            <p>{c.isReply ? "Replied" : "Commented"} on {c.post?.title || c.post?.contentSnippet || "a post"}{c.post?.author?.nickname ? ` by ${c.post.author.nickname}` : ""}</p>
            <p>{c.content}</p>
            <small className="muted">♥ {c.likeCount ?? 0} · ↩ {c.replyCount ?? 0} · {c.createdAt ? new Date(c.createdAt).toLocaleDateString() : ""}</small>
          </div>
        ))
      ) : (
        <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fill,minmax(320px,1fr))" }}>
          {list.results.map((p) => (
            <div key={p.id} className="card col" onClick={() => open("PostDetail", { postId: p.id })}>
              <strong>{p.title}</strong>
              <small>{p.contentSnippet}</small>
              <small className="muted">{p.author?.nickname} · ♥ {p.likeCount ?? 0}</small>
            </div>
          ))}
        </div>
      )}
      {list.status === "LoadingMore" && <p>Loading more...</p>}
      <div ref={sentinel} />
    </div>
  );
}

export const LoadingGame = CenteredSpinner;
export const mobileDevice = isMobileDevice;
