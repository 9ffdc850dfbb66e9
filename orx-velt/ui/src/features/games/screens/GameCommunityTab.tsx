// A game's community: its club's posts.
import { useEffect } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { config } from "../../../shared/config";
import { useEndLoader, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { bool, id, num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { recordClubVisit } from "../../../shared/lib/storage";
import { useModalStore } from "../../../shared/stores/modal";
import { PostCard } from "../../community/components/PostCard";
import { Post } from "../../community/components/postParts";
import { useGame } from "../components/gamePage";

/** One of the user's comments in the club (`post.getMyClubComments`), with the post it is on. */
interface MyComment { id: string; isReply?: boolean; post?: { title?: string; contentSnippet?: string; author?: { nickname?: string } }; content?: string; likeCount?: number; replyCount?: number; createdAt?: number }
const MyComment = record<MyComment>({
  id: id, isReply: opt(bool), post: opt(record({ title: opt(text), contentSnippet: opt(text), author: opt(record({ nickname: opt(text) })) })),
  content: opt(text), likeCount: opt(num), replyCount: opt(num), createdAt: opt(num),
});

/** A page of posts of the club (New, Hot, My Posts) as post cards. */
function ClubPosts({ fn, args }: { fn: string; args: Record<string, unknown> | "skip" }) {
  const { results, status, loadMore } = usePaginatedQuery(fn, args, 20, Post);
  const end = useEndLoader(status, loadMore, 20, "100px");
  return (
    <>
      {status === "LoadingFirstPage" ? <p>Loading...</p> : results.length === 0 ? <p className="muted">No posts yet.</p> : (
        <div className="grid post-grid two-columns">{results.map((p) => <PostCard key={p.id} post={p} />)}</div>
      )}
      {status === "LoadingMore" && <p>Loading more...</p>}
      <div ref={end} />
    </>
  );
}

/** The user's comments in the club. */
function MyComments({ args }: { args: Record<string, unknown> | "skip" }) {
  const { results, status, loadMore } = usePaginatedQuery("post.getMyClubComments", args, 20, MyComment);
  const end = useEndLoader(status, loadMore, 20, "100px");
  return (
    <>
      {status === "LoadingFirstPage" ? <p>Loading...</p> : results.length === 0 ? <p className="muted">No comments yet.</p> : results.map((c) => (
        <div key={c.id} className="card">
          <p>{c.isReply ? "Replied" : "Commented"} on {c.post?.title || c.post?.contentSnippet || "a post"}{c.post?.author?.nickname ? ` by ${c.post.author.nickname}` : ""}</p>
          <p>{c.content}</p>
          <small className="muted">♥ {c.likeCount ?? 0} · ↩ {c.replyCount ?? 0} · {c.createdAt ? new Date(c.createdAt).toLocaleDateString() : ""}</small>
        </div>
      ))}
      {status === "LoadingMore" && <p>Loading more...</p>}
      <div ref={end} />
    </>
  );
}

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
  const mine = tab === "my" || tab === "my-comments";
  const args = clubId && (!mine || signedIn) ? { clubId } : "skip";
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
      {mine && !signedIn ? <p>Sign in to see your activity.</p> : tab === "my-comments" ? <MyComments args={args} /> : (
        <ClubPosts key={tab} fn={tab === "hot" ? "post.getClubHotPosts" : tab === "my" ? "post.getMyClubPosts" : "post.getClubNewPosts"} args={args} />
      )}
    </div>
  );
}
