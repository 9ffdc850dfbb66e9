// The community home (/community): game search, hot game clubs, hot posts,
// recently visited clubs and recent activity.
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import { assetUrl, config } from "../../../shared/config";
import { useEndLoader, useListQuery, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { abbreviateCount } from "../../../shared/lib/market";
import { clubLevel, postTime } from "../../../shared/lib/rules";
import { readRecentClubVisits } from "../../../shared/lib/storage";
import { openExternal } from "../../../shared/native/bridge";
import { useModalStore } from "../../../shared/stores/modal";
import { Carousel } from "../../games/components/games";
import { useOutsideClick } from "../../../shared/components/ui";
import { PostCard } from "../components/PostCard";
import { Post } from "../components/postParts";
import { anything, bool, id, list, num, opt, pageOf, record, text } from "../../../shared/backend/answers";

export const CATEGORIES = ["", "Animals", "Art, Culture & Literature", "Beauty & Fashion", "Books, Film & Photography", "Broadcasting & Media", "Business", "Cartoons & Anime", "Digital & IT", "Education", "Fan Club", "Finance", "Food", "Gaming", "Health, Lifestyle, Travel & Hobby", "Music", "News", "Politics & Society", "Religion", "Science & Technology", "Sports", "Web", "Others"];

/** A club of the lists (`club.listGameClubs`, `club.listClubsByIds`). */
interface Club { id: string; name: string; category?: string; clubAvatarUrl?: string; clubBannerUrls: string[]; clubLevel?: number; clubLevelName?: string; isOfficial?: boolean; memberCount?: number; hotScore?: number; engagementScore?: number; gameSlug?: string; genres: string[]; isJoined?: boolean }
const Club = record<Club>({
  id: id, name: text, category: opt(text), clubAvatarUrl: opt(text), clubBannerUrls: list(text), clubLevel: opt(num), clubLevelName: opt(text), isOfficial: opt(bool),
  memberCount: opt(num), hotScore: opt(num), engagementScore: opt(num), gameSlug: opt(id), genres: list(text), isJoined: opt(bool),
});

interface SearchGame { _id: string; slug: string; title: string; thumbnailUrl?: string }
const SearchGame = record<SearchGame>({ _id: id, slug: id, title: text, thumbnailUrl: opt(text) });

function GameSearch() {
  const nav = useNavigate();
  const [text, setText] = useState("");
  const [q, setQ] = useState("");
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const t = setTimeout(() => setQ(text.trim()), 300);
    return () => clearTimeout(t);
  }, [text]);
  useOutsideClick(ref, open, () => setOpen(false));
  const res = useQuery("games.browse", q.length >= 2 ? { search: q, paginationOpts: { numItems: 8, cursor: null } } : "skip", anything);
  const games = res === undefined ? undefined : pageOf(res, "games.browse", SearchGame).page.slice(0, 8);
  const go = (g: SearchGame) => (setOpen(false), nav(`/games/${g.slug}/community`));
  return (
    <div ref={ref} style={{ position: "relative" }}>
      <input
        aria-label="Search games"
        placeholder="Search games by title…"
        value={text}
        style={{ width: "100%" }}
        onChange={(e) => (setText(e.target.value), setOpen(true), setHi(0))}
        onFocus={() => setOpen(true)}
        onKeyDown={(e) => {
          if (!games?.length) return;
          if (e.key === "ArrowDown") (e.preventDefault(), setHi((hi + 1) % games.length));
          if (e.key === "ArrowUp") (e.preventDefault(), setHi((hi - 1 + games.length) % games.length));
          if (e.key === "Enter") go(games[hi]);
          if (e.key === "Escape") setOpen(false);
        }}
      />
      {open && q.length >= 2 && (
        <div className="menu" style={{ insetInlineStart: 0 }} role="listbox" aria-label="Games">
          <strong>Games</strong>
          {games === undefined ? <span>Searching…</span> : games.length === 0 ? <span><strong>No games found</strong> <small className="muted">Try a different title</small></span> : games.map((g, i) => (
            <button key={g._id} role="option" aria-selected={i === hi} className={i === hi ? "primary row" : "ghost row"} onClick={() => go(g)}>
              <img src={assetUrl(g.thumbnailUrl)} width={24} alt="" /> {g.title}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function ClubCard({ c }: { c: Club }) {
  const [bannerOk, setBannerOk] = useState(true);
  const banner = c.clubBannerUrls[0];
  const body = (
    <div className="card col" style={{ padding: ".6rem" }}>
      {banner && bannerOk && <img src={assetUrl(banner)} alt="" onError={() => setBannerOk(false)} style={{ height: 70, objectFit: "cover", borderRadius: 8 }} />}
      <small className="badge">Lv.{clubLevel(c.clubLevel)} {c.clubLevelName ?? "Spark"}</small>
      <div className="row"><span className="avatar">{c.clubAvatarUrl ? <img src={assetUrl(c.clubAvatarUrl)} alt="" width={32} /> : c.name[0]}</span> <strong>{c.name}</strong> {c.isOfficial && <span className="badge" title="Official">✔</span>}</div>
      <small className="muted">{CATEGORIES[Number(c.category)] ?? ""} · {abbreviateCount(c.memberCount ?? 0)}</small>
    </div>
  );
  return c.gameSlug ? <Link to={`/games/${c.gameSlug}/community`}>{body}</Link> : <button className="ghost" style={{ padding: 0, textAlign: "start" }} onClick={() => openExternal(`${config.communityUrl}/clubs/${c.id}`)}>{body}</button>;
}

function HotClubs() {
  const clubs = useListQuery("club.listGameClubs", { category: "13" }, Club);
  const [key, setKey] = useState<"hotScore" | "memberCount" | "engagementScore">("hotScore");
  const sorted = [...(clubs ?? [])].sort((a, b) => (b[key] ?? 0) - (a[key] ?? 0));
  return (
    <section className="section">
      <div className="row" style={{ justifyContent: "space-between" }}>
        <h2>Hot Game Clubs</h2>
        <div className="row" role="group" aria-label="Club order">
          {([["hotScore", "Trending"], ["memberCount", "Most members"], ["engagementScore", "Most active"]] as const).map(([k, l]) => (
            <button key={k} aria-pressed={key === k} className={key === k ? "primary" : ""} onClick={() => setKey(k)}>{l}</button>
          ))}
        </div>
      </div>
      {clubs === undefined ? (
        <div className="row">{Array.from({ length: 6 }, (_, i) => <div key={i} className="skeleton" style={{ width: 160, height: 140 }} />)}</div>
      ) : (
        <Carousel items={sorted} itemKey={(c) => c.id} render={(c) => <ClubCard c={c} />} visible={{ base: 2.5, sm: 3.5, md: 4.5, lg: 5.5, xl: 6 }} />
      )}
    </section>
  );
}

function HotPosts() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const [tab, setTab] = useState<"hot" | "joined">("hot");
  const fn = tab === "hot" ? "post.paginatePopularClubPosts" : "post.paginateJoinedClubPosts";
  const { results, status } = usePaginatedQuery(fn, tab === "joined" && !signedIn ? "skip" : { category: "13" }, 5, Post);
  const posts = results.slice(0, 5);
  return (
    <section className="section">
      <h2>Game Community Hot Posts</h2>
      <nav className="tabs" aria-label="Hot post lists">
        {(["hot", "joined"] as const).map((t) => <button key={t} className={tab === t ? "primary" : "ghost"} onClick={() => setTab(t)}>{t}</button>)}
      </nav>
      {tab === "joined" && !signedIn ? <p>Sign in to see posts from your clubs.</p> : status === "LoadingFirstPage" ? <p>Loading...</p> : posts.length === 0 ? <p className="muted">No posts available.</p> : (
        <div className="col">
          {posts.map((p) => (
            <button key={p.id} className="ghost row" style={{ justifyContent: "flex-start", textAlign: "start" }} onClick={() => open("PostDetail", { postId: p.id, clubId: p.clubId })}>
              <span className="avatar">{p.club?.clubAvatarUrl ? <img src={assetUrl(p.club.clubAvatarUrl)} alt="" width={32} /> : p.clubName[0]}</span>
              <span className="col" style={{ gap: 0, flex: 1 }}>
                <strong>{p.title || p.content}</strong>
                <small className="muted">{p.clubName} · {p.author?.nickname} · {postTime(p.createdAt)} · ♥ {p.statistics?.likeCount ?? 0} · 💬 {p.statistics?.commentCount ?? 0}</small>
              </span>
              {p.media[0] && <span className="row"><img src={assetUrl(p.media[0].thumbnailUrl ?? p.media[0].url)} alt="" width={48} />{p.media.length > 1 && <small>+{p.media.length - 1}</small>}</span>}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function RecentlyVisited() {
  const open = useModalStore((s) => s.open);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const ids = readRecentClubVisits().slice(0, 5).map((v) => v.clubId);
  const clubs = useListQuery("club.listClubsByIds", ids.length ? { clubIds: ids } : "skip", Club);
  const ordered = ids.map((id) => clubs?.find((c) => c.id === id)).filter(Boolean) as Club[];
  return (
    <section className="section">
      <h2>Recently Visited</h2>
      <div className="grid" style={{ gridTemplateColumns: "repeat(5, 1fr)" }} data-testid="recent-clubs">
        {Array.from({ length: 5 }, (_, i) => {
          if (ids.length && clubs === undefined) return <div key={i} className="skeleton" style={{ height: 90 }} />;
          const c = ordered[i];
          if (!c) return <div key={i} className="card" data-testid="empty-slot" style={{ height: 90, opacity: 0.4 }} />;
          return (
            <div key={c.id} className="card col">
              <Link to={c.gameSlug ? `/games/${c.gameSlug}/community` : "/community"} className="row"><span className="avatar">{c.name[0]}</span> <strong>{c.name}</strong></Link>
              <small className="muted">{c.genres.slice(0, 3).join(" · ")}</small>
              {c.isJoined ? <span className="badge">Joined</span> : <button onClick={() => (signedIn ? open("JoinClub", { clubId: c.id }) : open("LoginRequired", { message: "Sign in to join this community." }))}>Join</button>}
            </div>
          );
        })}
      </div>
    </section>
  );
}

function Activity() {
  const { results, status, loadMore } = usePaginatedQuery("post.paginateNewClubPosts", { category: "13" }, 20, Post);
  const end = useEndLoader(status, loadMore, 20, "100px");
  return (
    <section className="section">
      <h2>Community Activites</h2>
      {status === "LoadingFirstPage" ? <p>Loading...</p> : results.length === 0 ? <p className="muted">No posts yet.</p> : (
        <div className="grid post-grid">{results.map((p) => <PostCard key={p.id} post={p} />)}</div>
      )}
      {status === "LoadingMore" && <p>Loading more...</p>}
      <div ref={end} />
    </section>
  );
}

export function CommunityPage() {
  return (
    <div className="col" data-testid="community-page">
      <GameSearch />
      <section className="hero" style={{ height: 220, flexDirection: "column", alignItems: "flex-start", justifyContent: "flex-end" }}>
        <h1 style={{ margin: 0 }}>Every game has a home.</h1>
        <p>Join the official community of every game — talk, share and play together.</p>
        <span className="row">Powered by <img src="/assets/smile-logo.png" width={20} alt="Vexhall" /></span>
      </section>
      <HotClubs />
      <HotPosts />
      <RecentlyVisited />
      <Activity />
    </div>
  );
}
