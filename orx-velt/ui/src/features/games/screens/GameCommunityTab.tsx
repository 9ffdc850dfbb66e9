// A game's community: its club's posts.
import { useEffect, useRef } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { config } from "../../../shared/config";
import { usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { bool, id, num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { recordClubVisit } from "../../../shared/lib/storage";
import { useModalStore } from "../../../shared/stores/modal";
import { useGame } from "../components/gamePage";

interface PostCard { id: string; title?: string; contentSnippet?: string; author?: { nickname?: string }; likeCount?: number; commentCount?: number; createdAt?: number }
type Entry = PostCard & { isReply?: boolean; post?: Omit<PostCard, "id">; content?: string; replyCount?: number };
const postFields = { title: opt(text), contentSnippet: opt(text), author: opt(record({ nickname: opt(text) })), likeCount: opt(num), commentCount: opt(num), createdAt: opt(num) };
const Entry = record<Entry>({ id: id, ...postFields, isReply: opt(bool), post: opt(record<Omit<PostCard, "id">>(postFields)), content: opt(text), replyCount: opt(num) });

export function GameCommunityTab() {
  const game = useGame();
  const [sp] = useSearchParams();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const clubId = game.communityId;
  useEffect(() => void (clubId && recordClubVisit(clubId)), [clubId]);
  const role = useQuery("club.getMyClubRole", signedIn && clubId ? { clubId } : "skip", num);
  const tabParam = sp.get("tab") ?? "";
  const tab = ["hot", "my", "my-comments"].includes(tabParam) ? tabParam : "";
  const fn = tab === "hot" ? "post.getClubHotPosts" : tab === "my" ? "post.getMyClubPosts" : tab === "my-comments" ? "post.getMyClubComments" : "post.getClubNewPosts";
  const mine = tab === "my" || tab === "my-comments";
  const list = usePaginatedQuery(fn, clubId && (!mine || signedIn) ? { clubId } : "skip", 20, Entry);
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
