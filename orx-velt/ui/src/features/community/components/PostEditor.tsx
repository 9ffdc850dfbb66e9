// The post editor: text, thread items and media, uploaded before the post
// is saved.
import { useEffect, useState } from "react";
import { assetUrl } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { answerOf, id, list, nullable, num, record, text } from "../../../shared/backend/answers";
import type { BackendClient } from "../../../shared/backend/client";
import { uploadThrough } from "../../../shared/backend/upload";
import { checkUpload, extOf, firstLink, IMAGE_EXTS, POST_MAX_FILES, postMediaRule, VIDEO_EXTS } from "../../../shared/lib/rules";
import { ErrorText, Spinner } from "../../../shared/components/ui";
import { Og, type Media, type PostDetail } from "./postParts";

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
/** The threads the user may write in, with the user's role in the club. */
const Writable = record<{ role: number | null; threads: Thread[] }>({ role: nullable(num), threads: list(record<Thread>({ id: id, name: text })) });

type EditorItem = { kind: "new"; file: File } | { kind: "kept"; media: Media };

export function PostEditor({ clubId, post, onDone }: { clubId: string; post?: PostDetail & { threadId?: string }; onDone(): void }) {
  const client = useBackend();
  const edit = !!post;
  const w = useQuery("club.getWritableThreads", edit ? "skip" : { clubId }, Writable);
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
    const t = setTimeout(() => client.action<unknown>("og.fetchOgData", { url: link }).then((a) => {
      const r = answerOf(a, "og.fetchOgData", Og);
      setOg(r ? { ...r, url: r.url ?? link } : null);
    }, () => setOg(null)), 600);
    return () => clearTimeout(t);
  }, [link, dismissed]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!edit && w === undefined) return <Spinner />;
  const role = w?.role ?? null;
  const threads = w?.threads ?? [];
  if (!edit && (role == null || role < 1)) return <div className="col"><strong>No permission</strong><p>You must be a club member to create a post.</p></div>;
  if (!edit && !threads.length) return <div className="col"><strong>Posting not available</strong><p>No post threads are configured yet. Contact the club admins.</p></div>;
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
          <div className="row">{threads.map((t) => <button key={t.id} aria-pressed={thread === t.id} className={thread === t.id ? "primary" : ""} onClick={() => setThread(t.id)}>{t.name}</button>)}</div>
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
      {err && <ErrorText>{err}</ErrorText>}
      <button className="primary" disabled={busy || !(edit || thread) || !hasBody} onClick={() => void submit()}>{busy ? "Posting…" : edit ? "Save Changes" : "Create Post"}</button>
    </div>
  );
}
