// One post with its comments, replies and the comment composer.
import { useEffect, useRef, useState } from "react";
import { assetUrl } from "../../../shared/config";
import { useBackend, useEndLoader, useListQuery, usePaginatedQuery, useQuery, useRefusal } from "../../../shared/backend/react";
import { bool, id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { applyMention, checkUpload, collectMentions, mentionMatches, mentionParts, mentionQuery, postMediaRule, postTime } from "../../../shared/lib/rules";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Loading, Modal } from "../../../shared/components/ui";
import { Av, LinkPreviews, Media, MediaStrip, MediaViewer, Person, PostDetail, useToggle } from "../components/postParts";
import { uploadPostMedia } from "../components/PostEditor";

// ---- detail and comments ----
interface Mention { profileId: string; nickname: string }
const Mention = record<Mention>({ profileId: id, nickname: text });

interface Comment { id: string; author?: Person; content?: string; mentions: Mention[]; media: Media[]; likeCount?: number; isLiked?: boolean; replyCount?: number; createdAt?: number }
const Comment = record<Comment>({
  id: id, author: opt(Person), content: opt(text), mentions: list(Mention), media: list(Media), likeCount: opt(num), isLiked: opt(bool), replyCount: opt(num), createdAt: opt(num),
});

function MentionText({ text, mentions }: { text: string; mentions: { nickname: string }[] }) {
  return (
    <span style={{ whiteSpace: "pre-wrap" }}>
      {mentionParts(text, mentions.map((m) => m.nickname)).map((p, i) => (p.mention ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </span>
  );
}

export function PostDetailDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const d = useQuery("post.getPostDetail", { postId: params.postId }, PostDetail);
  const recorded = useRef(false);
  const [viewer, setViewer] = useState<number | null>(null);
  const [order, setOrder] = useState<"desc" | "asc">("desc");
  const [composing, setComposing] = useState(false);
  useEffect(() => {
    if (d && !recorded.current) {
      recorded.current = true;
      client.mutation("post.recordPostView", { postId: params.postId }).catch(() => {});
    }
  }, [d]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && viewer == null && close();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [viewer, close]);
  const like = useToggle({ on: !!d?.isLikedByUser, count: d?.statistics?.likeCount ?? 0 }, "post.togglePostLike", { postId: params.postId }, "isLiked", "likeCount");
  const mark = useToggle({ on: !!d?.isBookmarked, count: 0 }, "post.togglePostBookmark", { postId: params.postId }, "isBookmarked", undefined, "Sign in to bookmark posts.");
  return (
    <Modal label="Post">
      {d === undefined ? <Loading /> : d === null ? <p>Post not found or you don't have permission to view it.</p> : (
        <div className="col" data-testid="post-detail">
          <small className="muted">@{d.clubName}{d.thread?.name ? ` #${d.thread.name}` : ""}</small>
          <div className="row"><Av url={d.author?.avatarUrl} name={d.author?.nickname} /> {d.author?.nickname} {d.isOfficial && <span className="badge">Official</span>} <small className="muted">{postTime(d.createdAt)}</small></div>
          {d.title && <h3 style={{ margin: 0 }}>{d.title}</h3>}
          {d.content && <p style={{ whiteSpace: "pre-wrap" }} data-testid="post-detail-content">{d.content}</p>}
          <LinkPreviews og={d.ogData} />
          <MediaStrip media={d.media} onViewer={setViewer} />
          <div className="row">
            {d.recentLikers.slice(0, 3).map((l) => <Av key={l.id} url={l.avatarUrl} name={l.nickname} size={20} />)}
            <button aria-label={`Like ${like.count}`} aria-pressed={like.on} onClick={like.toggle}>{like.on ? "♥" : "♡"} <span data-testid="detail-like-count">{like.count}</span></button>
            <button aria-label="Bookmark" aria-pressed={mark.on} onClick={mark.toggle}>{mark.on ? "★" : "☆"}</button>
            {like.failure && <ErrorText as="small">{like.failure}</ErrorText>}
            {mark.failure && <ErrorText as="small">{mark.failure}</ErrorText>}
          </div>
          <div className="row" style={{ justifyContent: "space-between" }}>
            <strong>Comments ({d.statistics?.commentCount ?? 0})</strong>
            <select aria-label="Comment order" value={order} onChange={(e) => setOrder(e.target.value as "desc" | "asc")}><option value="desc">Newest</option><option value="asc">Oldest</option></select>
          </div>
          {d.allowComments === "closed" && <p className="muted">Comments are closed for this post.</p>}
          {d.canComment && (composing ? (
            <CommentComposer postId={params.postId} placeholder="Write a comment… (@ to mention)" onDone={() => setComposing(false)} onCancel={() => setComposing(false)} />
          ) : (
            <button className="ghost" onClick={() => setComposing(true)}>Add a comment…</button>
          ))}
          <CommentList postId={params.postId} order={order} canReply={!!d.canComment && d.allowComments !== "closed"} />
        </div>
      )}
      {viewer != null && d && <MediaViewer media={d.media} start={viewer} onClose={() => setViewer(null)} />}
    </Modal>
  );
}

function CommentList({ postId, order, canReply }: { postId: string; order: string; canReply: boolean }) {
  const { results, status, loadMore } = usePaginatedQuery("post.getPostComments", { postId, order }, 20, Comment);
  const end = useEndLoader(status, loadMore, 20);
  if (status === "LoadingFirstPage") return <Loading text="Loading comments…" />;
  if (!results.length) return <p className="muted">No comments yet — be the first!</p>;
  return (
    <div className="col">
      {results.map((c) => <CommentItem key={c.id} c={c} postId={postId} canReply={canReply} />)}
      <div ref={end} />
    </div>
  );
}

function CommentItem({ c, postId, canReply, reply }: { c: Comment; postId: string; canReply: boolean; reply?: boolean }) {
  const client = useBackend();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [like, setLike] = useState({ on: !!c.isLiked, count: c.likeCount ?? 0 });
  const busy = useRef(false);
  const [replying, setReplying] = useState(false);
  const [showReplies, setShowReplies] = useState(false);
  // A like the backend refuses turns back, its text told beside the button.
  const refusal = useRefusal();
  const toggle = () => {
    if (!signedIn || busy.current) return;
    busy.current = true;
    setLike((s) => ({ on: !s.on, count: s.count + (s.on ? -1 : 1) }));
    void refusal
      .run(c.id, () => client.mutation("post.toggleCommentLike", { commentId: c.id }), "Something went wrong. Please try again.")
      .then((ok) => ok || setLike({ on: !!c.isLiked, count: c.likeCount ?? 0 }))
      .finally(() => (busy.current = false));
  };
  return (
    <div className="col" style={{ marginInlineStart: reply ? 24 : 0 }} data-testid="comment">
      <div className="row"><Av url={c.author?.avatarUrl} name={c.author?.nickname} size={24} /> <strong>{c.author?.nickname}</strong> <small className="muted">{postTime(c.createdAt)}</small></div>
      <MentionText text={c.content ?? ""} mentions={c.mentions} />
      {c.media.map((m, i) => (m.type?.startsWith("video") ? <video key={i} src={assetUrl(m.url)} controls style={{ maxWidth: 200 }} /> : m.type?.startsWith("audio") ? <audio key={i} src={assetUrl(m.url)} controls /> : <img key={i} src={assetUrl(m.url)} alt="" style={{ maxWidth: 200 }} />))}
      <div className="row">
        <button className="ghost" aria-pressed={like.on} onClick={toggle}>{like.on ? "♥" : "♡"} {like.count}</button>
        {refusal.failure(c.id) && <ErrorText as="small">{refusal.failure(c.id)}</ErrorText>}
        {!reply && canReply && <button className="ghost" onClick={() => setReplying(!replying)}>Reply</button>}
        {!reply && (c.replyCount ?? 0) > 0 && <button className="ghost" onClick={() => setShowReplies(!showReplies)}>{c.replyCount} replies</button>}
      </div>
      {replying && <CommentComposer postId={postId} parentId={c.id} placeholder="Write a reply… (@ to mention)" onDone={() => (setReplying(false), setShowReplies(true))} />}
      {showReplies && <Replies parentId={c.id} postId={postId} />}
    </div>
  );
}

function Replies({ parentId, postId }: { parentId: string; postId: string }) {
  const { results, status, loadMore } = usePaginatedQuery("post.getCommentReplies", { parentId }, 10, Comment);
  return (
    <div className="col">
      {results.map((r) => <CommentItem key={r.id} c={r} postId={postId} canReply={false} reply />)}
      {status === "CanLoadMore" && <button className="ghost" onClick={() => loadMore(10)}>Load more replies</button>}
    </div>
  );
}

function CommentComposer({ postId, parentId, placeholder, onDone, onCancel }: { postId: string; parentId?: string; placeholder: string; onDone(): void; onCancel?(): void }) {
  const client = useBackend();
  const cands = useListQuery("post.getMentionCandidates", { postId }, Mention);
  const [text, setText] = useState("");
  const [cursor, setCursor] = useState(0);
  const [chosen, setChosen] = useState(new Map<string, string>());
  const [file, setFile] = useState<File | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLTextAreaElement>(null);
  const q = mentionQuery(text, cursor);
  const matches = q != null ? mentionMatches(cands ?? [], q) : [];
  const choose = (c: { profileId: string; nickname: string }) => {
    const r = applyMention(text, cursor, c.nickname);
    setText(r.text);
    setCursor(r.cursor);
    setChosen(new Map(chosen).set(c.nickname, c.profileId));
    requestAnimationFrame(() => ref.current?.setSelectionRange(r.cursor, r.cursor));
  };
  const submit = async () => {
    setBusy(true);
    setErr(null);
    try {
      const media = file ? await uploadPostMedia(client, [file]) : [];
      await client.mutation("post.addComment", { postId, content: text.trim(), parentId, mentions: collectMentions(text, chosen), media });
      setText("");
      setChosen(new Map());
      setFile(null);
      onDone();
    } catch (e) {
      setErr((e as Error).message || "Failed to post comment. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="col" style={{ position: "relative" }}>
      <textarea ref={ref} aria-label={placeholder} placeholder={placeholder} value={text} onChange={(e) => (setText(e.target.value), setCursor(e.target.selectionStart))} onSelect={(e) => setCursor((e.target as HTMLTextAreaElement).selectionStart)} />
      {matches.length > 0 && (
        <div className="menu" role="listbox" style={{ top: "auto", position: "relative" }}>
          {matches.map((m) => <button key={m.profileId} role="option" className="ghost" onClick={() => choose(m)}>@{m.nickname}</button>)}
        </div>
      )}
      <input type="file" aria-label="Attach media" accept="image/*,video/*,audio/*" onChange={(e) => {
        const f = e.target.files?.[0];
        if (!f) return;
        const bad = checkUpload(f, postMediaRule(f));
        setErr(bad);
        if (!bad) setFile(f);
      }} />
      {err && <ErrorText as="small">{err}</ErrorText>}
      <div className="row">
        {onCancel && <button onClick={onCancel}>Cancel</button>}
        <button className="primary" disabled={busy || (!text.trim() && !file)} onClick={() => void submit()}>{busy ? "Posting…" : "Post"}</button>
      </div>
    </div>
  );
}
