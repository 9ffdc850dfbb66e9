// A club post's card, and the list answers normalised to its record.
import { useState } from "react";
import { postTime } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { listOf } from "../../../shared/backend/answers";
import { ErrorText } from "../../../shared/components/ui";
import { Av, LinkPreviews, MediaStrip, MediaViewer, type Media, type Og, type Post, useToggle } from "./postParts";

/** List answers normalised: ogData always a list (one preview as a list of it), media and likers read as lists, club fields filled both ways. */
export function normalisePost<P extends Post>(p: P & { ogData?: Og[] | Og | null }): P & { ogData: Og[]; media: Media[]; recentLikers: NonNullable<Post["recentLikers"]> } {
  const club = p.club ?? (p.clubId ? { id: p.clubId, name: p.clubName } : undefined);
  const og = p.ogData && !Array.isArray(p.ogData) && typeof p.ogData === "object" ? [p.ogData] : listOf<Og>(p.ogData, "a post's link previews");
  return {
    ...p, ogData: og, media: listOf<Media>(p.media, "a post's media"), recentLikers: listOf(p.recentLikers, "a post's likers"),
    clubId: p.clubId ?? club?.id ?? "", clubName: p.clubName ?? club?.name ?? "", club,
  };
}

export function PostCard({ post: raw }: { post: Post }) {
  const post = normalisePost(raw);
  const open = useModalStore((s) => s.open);
  const [viewer, setViewer] = useState<number | null>(null);
  const like = useToggle({ on: !!post.isLikedByUser, count: post.statistics?.likeCount ?? 0 }, "post.togglePostLike", { postId: post.id }, "isLiked", "likeCount");
  const detail = () => open("PostDetail", { postId: post.id, clubId: post.clubId });
  return (
    <article className="card col" data-testid="post-card">
      <div className="row">
        <Av url={post.author?.avatarUrl} name={post.author?.nickname} />
        <button className="ghost" onClick={() => post.author && open("AuthorInfo", { userId: post.author.id })}>{post.author?.nickname}</button>
        <small className="muted">@{post.clubName}</small>
        <small className="muted">{postTime(post.createdAt)}</small>
      </div>
      {post.title && <strong onClick={detail} style={{ cursor: "pointer" }}>{post.title}</strong>}
      {post.content && <p onClick={detail} style={{ whiteSpace: "pre-wrap", cursor: "pointer", margin: 0 }} data-testid="post-content">{post.content}</p>}
      <MediaStrip media={post.media} onViewer={setViewer} />
      <LinkPreviews og={post.ogData} />
      <div className="row">
        {post.recentLikers.slice(0, 3).map((l) => <Av key={l.id} url={l.avatarUrl} name={l.nickname} size={20} />)}
        <button aria-label={`Like ${like.count}`} aria-pressed={like.on} onClick={like.toggle}>{like.on ? "♥" : "♡"} <span data-testid="like-count">{like.count}</span></button>
        <button aria-label={`Comments ${post.statistics?.commentCount ?? 0}`} onClick={detail}>💬 {post.statistics?.commentCount ?? 0}</button>
        {like.failure && <ErrorText as="small">{like.failure}</ErrorText>}
      </div>
      {viewer != null && <MediaViewer media={post.media} start={viewer} onClose={() => setViewer(null)} />}
    </article>
  );
}
