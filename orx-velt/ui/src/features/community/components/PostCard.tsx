// A club post's card: the community's lists and a game's community tab show
// their posts with it.
import { useState } from "react";
import { postTime } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { ErrorText } from "../../../shared/components/ui";
import { Av, LinkPreviews, MediaStrip, MediaViewer, normalisePost, type Post, type RawPost, useToggle } from "./postParts";

export function PostCard({ post: raw }: { post: Post | RawPost }) {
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
