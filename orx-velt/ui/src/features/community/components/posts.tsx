// Posts of the community: card, detail dialog with likes, bookmarks and
// threaded comments with mentions, the post editor with media upload and
// link preview, and the Join Club dialog. Post and comment texts are
// rendered as text only.
import { useEffect, useMemo, useRef, useState } from "react";
import { assetUrl } from "../../../shared/config";
import { useBackend, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import type { BackendClient } from "../../../shared/backend/client";
import { uploadThrough } from "../../../shared/backend/upload";
import { useAuthStore } from "../../auth/store";
import { applyMention, checkUpload, collectMentions, extOf, firstLink, IMAGE_EXTS, mentionMatches, mentionParts, mentionQuery, POST_MAX_FILES, postMediaRule, postTime, throttle, VIDEO_EXTS } from "../../../shared/lib/rules";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { Modal, Spinner } from "../../../shared/components/ui";

export interface Media { url: string; type?: string; thumbnailUrl?: string }
export interface Og { url?: string; title?: string; description?: string; image?: string; siteName?: string }
export interface Post {
  id: string; clubId: string; clubName: string; club?: { id: string; name: string; category?: string; clubAvatarUrl?: string };
  author?: { id: string; nickname?: string; avatarUrl?: string }; title?: string; content?: string; createdAt: number;
  media?: Media[]; ogData?: Og[]; statistics?: { likeCount: number; commentCount: number }; isLikedByUser?: boolean;
  recentLikers?: { id: string; nickname?: string; avatarUrl?: string }[];
}
interface PostDetail extends Post { thread?: { name: string }; isOfficial?: boolean; isBookmarked?: boolean; allowComments?: "open" | "closed"; canComment?: boolean }

/** List answers normalised: ogData always a list, club fields filled both ways. */
export function normalisePost(p: Post & { ogData?: Og[] | Og | null }): Post {
  const club = p.club ?? (p.clubId ? { id: p.clubId, name: p.clubName } : undefined);
  return { ...p, ogData: Array.isArray(p.ogData) ? p.ogData : p.ogData ? [p.ogData] : [], clubId: p.clubId ?? club?.id ?? "", clubName: p.clubName ?? club?.name ?? "", club };
}

const initials = (n?: string) => (n ?? "?").slice(0, 2).toUpperCase();
function Av({ url, name, size = 32 }: { url?: string; name?: string; size?: number }) {
  return <span className="avatar" style={{ width: size, height: size }}>{url ? <img src={assetUrl(url)} alt="" width={size} height={size} /> : initials(name)}</span>;
}

function MediaViewer({ media, start, onClose }: { media: Media[]; start: number; onClose(): void }) {
  const [i, setI] = useState(start);
  useEffect(() => {
    const k = (e: KeyboardEvent) => {
      if (e.key === "Escape") (e.stopPropagation(), onClose());
      if (e.key === "ArrowRight") setI((x) => (x + 1) % media.length);
      if (e.key === "ArrowLeft") setI((x) => (x - 1 + media.length) % media.length);
    };
    window.addEventListener("keydown", k, true);
    return () => window.removeEventListener("keydown", k, true);
  }, [media.length, onClose]);
  const m = media[i];
  return (
    <div className="overlay" style={{ zIndex: 80 }} onMouseDown={(e) => e.target === e.currentTarget && onClose()} data-testid="media-viewer">
      {m.type?.startsWith("video") ? <video src={assetUrl(m.url)} controls style={{ maxWidth: "90vw", maxHeight: "80vh" }} /> : <img src={assetUrl(m.url)} alt="" style={{ maxWidth: "90vw", maxHeight: "80vh" }} />}
      <span className="badge" style={{ position: "absolute", bottom: 20, color: "#fff" }}>{i + 1} / {media.length}</span>
    </div>
  );
}

function MediaStrip({ media, onViewer }: { media: Media[]; onViewer(i: number): void }) {
  if (!media.length) return null;
  return (
    <div className="carousel" style={{ overflowX: "auto" }}>
      {media.map((m, i) => (
        <button key={i} className="ghost" onClick={(e) => (e.stopPropagation(), onViewer(i))} title="Tap to expand">
          {m.type?.startsWith("video") ? <video src={assetUrl(m.url)} style={{ height: 120 }} /> : <img src={assetUrl(m.thumbnailUrl ?? m.url)} alt="" style={{ height: 120 }} />}
        </button>
      ))}
    </div>
  );
}

function LinkPreviews({ og }: { og?: Og[] }) {
  const list = (og ?? []).filter((o) => o.url || o.title);
  return (
    <>
      {list.map((o, i) => (
        <a key={i} className="card col" href={o.url} target="_blank" rel="noopener noreferrer" onClick={(e) => e.stopPropagation()}>
          {o.siteName && <small className="muted">{o.siteName}</small>}
          {o.title && <strong>{o.title}</strong>}
          {o.description && <small>{o.description}</small>}
        </a>
      ))}
    </>
  );
}

/** Optimistic like/bookmark toggle with a 2-second throttle; the backend's answer wins. */
function useToggle(initial: { on: boolean; count: number }, fn: string, args: Record<string, unknown>, keyOn: string, keyCount?: string, message = "Sign in to like posts.") {
  const client = useBackend();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const gate = useMemo(() => throttle(2000), []);
  const [state, setState] = useState(initial);
  useEffect(() => setState(initial), [initial.on, initial.count]); // eslint-disable-line react-hooks/exhaustive-deps
  const toggle = () => {
    if (!signedIn) return open("LoginRequired", { message });
    if (!gate()) return;
    setState((s) => ({ on: !s.on, count: s.count + (s.on ? -1 : 1) }));
    client.mutation<Record<string, unknown> | null>(fn, args).then((r) => {
      if (r && typeof r[keyOn] === "boolean") setState((s) => ({ on: r[keyOn] as boolean, count: keyCount && typeof r[keyCount] === "number" ? (r[keyCount] as number) : s.count }));
    }, () => setState(initial));
  };
  return { ...state, toggle };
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
      <MediaStrip media={post.media ?? []} onViewer={setViewer} />
      <LinkPreviews og={post.ogData} />
      <div className="row">
        {(post.recentLikers ?? []).slice(0, 3).map((l) => <Av key={l.id} url={l.avatarUrl} name={l.nickname} size={20} />)}
        <button aria-label={`Like ${like.count}`} aria-pressed={like.on} onClick={like.toggle}>{like.on ? "♥" : "♡"} <span data-testid="like-count">{like.count}</span></button>
        <button aria-label={`Comments ${post.statistics?.commentCount ?? 0}`} onClick={detail}>💬 {post.statistics?.commentCount ?? 0}</button>
      </div>
      {viewer != null && <MediaViewer media={post.media ?? []} start={viewer} onClose={() => setViewer(null)} />}
    </article>
  );
}

// ---- detail and comments ----
interface Comment { id: string; author?: { id: string; nickname?: string; avatarUrl?: string }; content: string; mentions?: { profileId: string; nickname: string }[]; media?: Media[]; likeCount: number; isLiked: boolean; replyCount: number; createdAt: number }

function MentionText({ text, mentions }: { text: string; mentions?: { nickname: string }[] }) {
  return (
    <span style={{ whiteSpace: "pre-wrap" }}>
      {mentionParts(text, (mentions ?? []).map((m) => m.nickname)).map((p, i) => (p.mention ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </span>
  );
}

export function PostDetailDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const d = useQuery<PostDetail | null>("post.getPostDetail", { postId: params.postId });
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
      {d === undefined ? <p>Loading…</p> : d === null ? <p>Post not found or you don't have permission to view it.</p> : (
        <div className="col" data-testid="post-detail">
          <small className="muted">@{d.clubName}{d.thread?.name ? ` #${d.thread.name}` : ""}</small>
          <div className="row"><Av url={d.author?.avatarUrl} name={d.author?.nickname} /> {d.author?.nickname} {d.isOfficial && <span className="badge">Official</span>} <small className="muted">{postTime(d.createdAt)}</small></div>
          {d.title && <h3 style={{ margin: 0 }}>{d.title}</h3>}
          {d.content && <p style={{ whiteSpace: "pre-wrap" }} data-testid="post-detail-content">{d.content}</p>}
          <LinkPreviews og={normalisePost(d).ogData} />
          <MediaStrip media={d.media ?? []} onViewer={setViewer} />
          <div className="row">
            {(d.recentLikers ?? []).slice(0, 3).map((l) => <Av key={l.id} url={l.avatarUrl} name={l.nickname} size={20} />)}
            <button aria-label={`Like ${like.count}`} aria-pressed={like.on} onClick={like.toggle}>{like.on ? "♥" : "♡"} <span data-testid="detail-like-count">{like.count}</span></button>
            <button aria-label="Bookmark" aria-pressed={mark.on} onClick={mark.toggle}>{mark.on ? "★" : "☆"}</button>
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
      {viewer != null && d && <MediaViewer media={d.media ?? []} start={viewer} onClose={() => setViewer(null)} />}
    </Modal>
  );
}

function CommentList({ postId, order, canReply }: { postId: string; order: string; canReply: boolean }) {
  const { results, status, loadMore } = usePaginatedQuery<Comment>("post.getPostComments", { postId, order }, 20);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = end.current;
    if (!el || status !== "CanLoadMore") return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && loadMore(20));
    io.observe(el);
    return () => io.disconnect();
  }, [status]); // eslint-disable-line react-hooks/exhaustive-deps
  if (status === "LoadingFirstPage") return <p>Loading comments…</p>;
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
  const [like, setLike] = useState({ on: c.isLiked, count: c.likeCount });
  const busy = useRef(false);
  const [replying, setReplying] = useState(false);
  const [showReplies, setShowReplies] = useState(false);
  const toggle = () => {
    if (!signedIn || busy.current) return;
    busy.current = true;
    setLike((s) => ({ on: !s.on, count: s.count + (s.on ? -1 : 1) }));
    client.mutation("post.toggleCommentLike", { commentId: c.id }).catch(() => setLike({ on: c.isLiked, count: c.likeCount })).finally(() => (busy.current = false));
  };
  return (
    <div className="col" style={{ marginInlineStart: reply ? 24 : 0 }} data-testid="comment">
      <div className="row"><Av url={c.author?.avatarUrl} name={c.author?.nickname} size={24} /> <strong>{c.author?.nickname}</strong> <small className="muted">{postTime(c.createdAt)}</small></div>
      <MentionText text={c.content} mentions={c.mentions} />
      {(c.media ?? []).map((m, i) => (m.type?.startsWith("video") ? <video key={i} src={assetUrl(m.url)} controls style={{ maxWidth: 200 }} /> : m.type?.startsWith("audio") ? <audio key={i} src={assetUrl(m.url)} controls /> : <img key={i} src={assetUrl(m.url)} alt="" style={{ maxWidth: 200 }} />))}
      <div className="row">
        <button className="ghost" aria-pressed={like.on} onClick={toggle}>{like.on ? "♥" : "♡"} {like.count}</button>
        {!reply && canReply && <button className="ghost" onClick={() => setReplying(!replying)}>Reply</button>}
        {!reply && c.replyCount > 0 && <button className="ghost" onClick={() => setShowReplies(!showReplies)}>{c.replyCount} replies</button>}
      </div>
      {replying && <CommentComposer postId={postId} parentId={c.id} placeholder="Write a reply… (@ to mention)" onDone={() => (setReplying(false), setShowReplies(true))} />}
      {showReplies && <Replies parentId={c.id} postId={postId} />}
    </div>
  );
}

function Replies({ parentId, postId }: { parentId: string; postId: string }) {
  const { results, status, loadMore } = usePaginatedQuery<Comment>("post.getCommentReplies", { parentId }, 10);
  return (
    <div className="col">
      {results.map((r) => <CommentItem key={r.id} c={r} postId={postId} canReply={false} reply />)}
      {status === "CanLoadMore" && <button className="ghost" onClick={() => loadMore(10)}>Load more replies</button>}
    </div>
  );
}

function CommentComposer({ postId, parentId, placeholder, onDone, onCancel }: { postId: string; parentId?: string; placeholder: string; onDone(): void; onCancel?(): void }) {
  const client = useBackend();
  const cands = useQuery<{ profileId: string; nickname: string }[]>("post.getMentionCandidates", { postId });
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
      {err && <small className="error">{err}</small>}
      <div className="row">
        {onCancel && <button onClick={onCancel}>Cancel</button>}
        <button className="primary" disabled={busy || (!text.trim() && !file)} onClick={() => void submit()}>{busy ? "Posting…" : "Post"}</button>
      </div>
    </div>
  );
}

// ---- media upload ----
export interface UploadedMedia { order: number; url: string; thumbnailUrl: string; type: string; etag: string; size: number; width?: number; height?: number; duration?: number }

async function imageInfo(file: File): Promise<{ w: number; h: number; img: HTMLImageElement }> {
  const url = URL.createObjectURL(file);
  const img = new Image();
  await new Promise((res, rej) => ((img.onload = res), (img.onerror = () => rej(new Error("Image could not be read"))), (img.src = url)));
  return { w: img.naturalWidth, h: img.naturalHeight, img };
}
async function scaled(img: HTMLImageElement, maxSide: number, maxBytes: number, type: string): Promise<Blob> {
  let side = maxSide;
  for (let q = 0.92; ; q -= 0.12) {
    const k = Math.min(1, side / Math.max(img.naturalWidth, img.naturalHeight));
    const c = document.createElement("canvas");
    c.width = Math.max(1, Math.round(img.naturalWidth * k));
    c.height = Math.max(1, Math.round(img.naturalHeight * k));
    c.getContext("2d")!.drawImage(img, 0, 0, c.width, c.height);
    const b = await new Promise<Blob | null>((r) => c.toBlob(r, type === "image/png" ? "image/png" : "image/jpeg", q));
    if (!b) throw new Error("Image could not be scaled");
    if (b.size <= maxBytes || q < 0.3) return b;
    if (type === "image/png") side = Math.round(side * 0.8);
  }
}
async function videoInfo(file: File): Promise<{ w: number; h: number; duration: number; poster: Blob }> {
  const v = document.createElement("video");
  v.muted = true;
  v.src = URL.createObjectURL(file);
  await new Promise((res, rej) => ((v.onloadeddata = res), (v.onerror = () => rej(new Error("Video could not be read")))));
  const c = document.createElement("canvas");
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  c.getContext("2d")!.drawImage(v, 0, 0);
  const poster = await new Promise<Blob | null>((r) => c.toBlob(r, "image/png"));
  return { w: v.videoWidth, h: v.videoHeight, duration: Math.round(v.duration), poster: poster ?? new Blob() };
}

export async function uploadPostMedia(client: BackendClient, files: File[]): Promise<UploadedMedia[]> {
  const put = (f: Blob, name: string) => uploadThrough(client, "storage.getPostMediaUploadUrl", { contentType: f.type || "application/octet-stream" }, new File([f], name, { type: f.type }));
  const one = async (file: File, i: number): Promise<UploadedMedia | null> => {
    const ext = extOf(file.name);
    const url = (k: string) => assetUrl(k) ?? k;
    if (IMAGE_EXTS.includes(ext)) {
      const { w, h, img } = await imageInfo(file);
      if (ext === "gif") {
        const u = await put(file, `media_${i}.gif`);
        return { order: i, url: url(u.storageKey), thumbnailUrl: url(u.storageKey), type: ext, etag: u.etag, size: file.size, width: w, height: h };
      }
      const [big, small] = await Promise.all([scaled(img, 1200, 5 * 1024 * 1024, file.type), scaled(img, 480, 512 * 1024, file.type)]);
      const [u, t] = await Promise.all([put(big, `media_${i}.${ext}`), put(small, `thumb_${i}.${ext}`)]);
      return { order: i, url: url(u.storageKey), thumbnailUrl: url(t.storageKey), type: ext, etag: u.etag, size: big.size, width: w, height: h };
    }
    if (VIDEO_EXTS.includes(ext)) {
      const v = await videoInfo(file);
      const [u, t] = await Promise.all([put(file, `media_${i}.${ext}`), put(v.poster, `thumb_${i}.png`)]);
      return { order: i, url: url(u.storageKey), thumbnailUrl: url(t.storageKey), type: ext, etag: u.etag, size: file.size, width: v.w, height: v.h, duration: v.duration };
    }
    return null;
  };
  const out = await Promise.all(
    files.map((f, i) =>
      one(f, i).catch((e) => {
        console.error("uploadMedia error", i, e);
        return null;
      }),
    ),
  );
  if (out.some((x) => x == null)) throw new Error("Failed to upload media. Please try again.");
  return out as UploadedMedia[];
}

// ---- editor ----
interface Thread { id: string; name: string }
type EditorItem = { kind: "new"; file: File } | { kind: "kept"; media: Media };

export function PostEditor({ clubId, post, onDone }: { clubId: string; post?: PostDetail & { threadId?: string }; onDone(): void }) {
  const client = useBackend();
  const edit = !!post;
  const w = useQuery<{ role: number | null; threads: Thread[] } | null>("club.getWritableThreads", edit ? "skip" : { clubId });
  const [thread, setThread] = useState<string | null>(null);
  const [title, setTitle] = useState(post?.title ?? "");
  const [content, setContent] = useState(post?.content ?? "");
  const [items, setItems] = useState<EditorItem[]>((post?.media ?? []).map((m) => ({ kind: "kept", media: m })));
  const [notice, setNotice] = useState(false);
  const [allowComments, setAllowComments] = useState(true);
  const [allowLikes, setAllowLikes] = useState(true);
  const [og, setOg] = useState<Og | null>(post?.ogData?.[0] ?? null);
  const [dismissed, setDismissed] = useState<Set<string>>(new Set());
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [drag, setDrag] = useState<number | null>(null);
  const link = firstLink(content);
  useEffect(() => {
    if (!link || dismissed.has(link)) return setOg((o) => (link && o?.url === link ? o : null));
    if (og?.url === link) return;
    const t = setTimeout(() => client.action<Og | null>("og.fetchOgData", { url: link }).then((r) => setOg(r ? { ...r, url: r.url ?? link } : null), () => setOg(null)), 600);
    return () => clearTimeout(t);
  }, [link, dismissed]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!edit && w === undefined) return <Spinner />;
  const role = w?.role ?? null;
  if (!edit && (role == null || role < 1)) return <div className="col"><strong>No permission</strong><p>You must be a club member to create a post.</p></div>;
  if (!edit && !(w?.threads ?? []).length) return <div className="col"><strong>Posting not available</strong><p>No post threads are configured yet. Contact the club admins.</p></div>;
  const mod = !edit && (role ?? 0) >= 3;
  const add = (files: FileList | File[]) => {
    setErr(null);
    const next = [...items];
    for (const f of Array.from(files)) {
      if (next.length >= POST_MAX_FILES) {
        setErr(`Maximum ${POST_MAX_FILES} files reached. Remove one to add more.`);
        break;
      }
      const bad = checkUpload(f, postMediaRule(f));
      if (bad) {
        setErr(bad);
        continue;
      }
      next.push({ kind: "new", file: f });
    }
    setItems(next);
  };
  const hasBody = !!content.trim() || items.length > 0;
  const submit = async () => {
    if (!hasBody) return setErr("Content or at least one file is required.");
    if (notice && !title.trim()) return setErr("Title is required for club notices");
    setBusy(true);
    setErr(null);
    let uploaded: UploadedMedia[] = [];
    const fresh = items.map((it, i) => ({ it, i })).filter((x) => x.it.kind === "new");
    try {
      uploaded = (await uploadPostMedia(client, fresh.map((x) => (x.it as { file: File }).file))).map((m, k) => ({ ...m, order: fresh[k].i }));
    } catch {
      setBusy(false);
      return setErr("Failed to upload media. Please try again.");
    }
    const ogData = og ? [og] : [];
    try {
      if (edit) {
        await client.mutation("post.updatePost", { postId: post!.id, title: title.trim() || undefined, content: content.trim() || undefined, ogData, keepMedia: items.filter((x) => x.kind === "kept").map((x) => (x as { media: Media }).media), newMedia: uploaded });
      } else {
        await client.mutation("post.createPost", { clubId, threadId: thread, ...(title.trim() ? { title: title.trim() } : {}), ...(content.trim() ? { content: content.trim() } : {}), isClubNotice: notice, allowComments: allowComments ? "open" : "closed", allowLikes: allowLikes ? "open" : "closed", ogData, media: uploaded });
      }
      onDone();
    } catch {
      setErr(edit ? "Failed to save changes. Please try again." : "Failed to create post. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="col" data-testid="post-editor">
      {!edit && (
        <div className="col">
          <strong>Thread</strong>
          <div className="row">{w!.threads.map((t) => <button key={t.id} aria-pressed={thread === t.id} className={thread === t.id ? "primary" : ""} onClick={() => setThread(t.id)}>{t.name}</button>)}</div>
        </div>
      )}
      <input aria-label="Title" placeholder={notice ? "Title (required)" : "Title (optional)"} value={title} onChange={(e) => setTitle(e.target.value)} />
      <textarea aria-label="Content" rows={5} placeholder="What's on your mind?" value={content} onChange={(e) => setContent(e.target.value)} />
      {og && (
        <div className="card col">
          {og.siteName && <small className="muted">{og.siteName}</small>}
          {og.title && <strong>{og.title}</strong>}
          {og.description && <small>{og.description}</small>}
          <button className="ghost" aria-label="Dismiss link preview" onClick={() => (setDismissed(new Set(dismissed).add(og.url ?? link ?? "")), setOg(null))}>✕</button>
        </div>
      )}
      <strong>Media (optional)</strong>
      <label className="card col center" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), add(e.dataTransfer.files))}>
        Drag &amp; drop or click to add media
        <input type="file" hidden multiple accept="image/*,video/*,audio/*" aria-label="Add media" onChange={(e) => (e.target.files && add(e.target.files), (e.target.value = ""))} />
      </label>
      <small className="muted">{items.length}/{POST_MAX_FILES} · images, videos &amp; audio · max 20 MB each</small>
      <div className="row">
        {items.map((it, i) => (
          <span key={i} className="chip" draggable onDragStart={() => setDrag(i)} onDragOver={(e) => e.preventDefault()} onDrop={() => {
            if (drag == null) return;
            const n = [...items];
            const [m] = n.splice(drag, 1);
            n.splice(i, 0, m);
            setItems(n);
            setDrag(null);
          }}>
            {it.kind === "new" ? it.file.name : it.media.url.split("/").pop()}
            <button className="ghost" aria-label="Remove media" onClick={() => setItems(items.filter((_, k) => k !== i))}>✕</button>
          </span>
        ))}
      </div>
      {mod && (
        <div className="col">
          <label className="row"><input type="checkbox" checked={notice} onChange={(e) => setNotice(e.target.checked)} /> Club Notice <small className="muted">Pin this as an official notice</small></label>
          <label className="row"><input type="checkbox" checked={allowComments} onChange={(e) => setAllowComments(e.target.checked)} /> Allow Comments <small className="muted">Let members comment</small></label>
          <label className="row"><input type="checkbox" checked={allowLikes} onChange={(e) => setAllowLikes(e.target.checked)} /> Allow Likes <small className="muted">Let members like this notice</small></label>
        </div>
      )}
      {err && <p className="error">{err}</p>}
      <button className="primary" disabled={busy || !(edit || thread) || !hasBody} onClick={() => void submit()}>{busy ? "Posting…" : edit ? "Save Changes" : "Create Post"}</button>
    </div>
  );
}

export function CreatePostDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  return (
    <Modal label="Create post">
      <h2>Create Post</h2>
      <PostEditor clubId={params.clubId} onDone={close} />
    </Modal>
  );
}

export function EditPostDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  return (
    <Modal label="Edit post">
      <h2>Edit Post</h2>
      <PostEditor clubId={params.post?.clubId} post={params.post} onDone={close} />
    </Modal>
  );
}

export function JoinClubDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const club = useQuery<{ name: string; level?: number; levelName?: string; owner?: { nickname?: string }; isJoinApprovalRequired?: boolean } | null>("club.getClub", { clubId: params.clubId });
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  if (club === undefined) return <Modal label="Join Club"><p>Loading...</p></Modal>;
  if (club === null) return <Modal label="Join Club"><p>This club is no longer available.</p><button onClick={close}>Close</button></Modal>;
  if (sent)
    return (
      <Modal label="Join Club">
        <h2>Request sent</h2>
        <p>{club.name} requires approval to join. You'll become a member once a moderator approves your request.</p>
        <button onClick={close}>Close</button>
      </Modal>
    );
  const join = async () => {
    setBusy(true);
    setErr(null);
    try {
      const s = await client.mutation<string>("club.joinClub", { clubId: params.clubId });
      if (s === "approved") close();
      else setSent(true);
    } catch {
      setErr("Could not join the club. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Join Club">
      <small className="muted">Join Club · Lv.{club.level ?? 1} {club.levelName ?? ""}</small>
      <h2>{club.name}</h2>
      {club.owner?.nickname && <span>by {club.owner.nickname}</span>}
      {club.isJoinApprovalRequired && <p> This club reviews join requests before approving new members.</p>}
      {err && <p className="error">{err}</p>}
      <div className="row">
        <button onClick={close}>Cancel</button>
        <button className="primary" disabled={busy} onClick={() => void join()}>{busy ? "Joining..." : "Join Club"}</button>
      </div>
    </Modal>
  );
}
