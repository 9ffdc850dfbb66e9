// The game editor's images: the cover and banner slots and the gallery of
// screenshots and videos.
import { useState } from "react";
import { assetUrl } from "../../../../shared/config";
import { useBackend, useRefusal } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { uploadThrough } from "../../../../shared/backend/upload";
import { acceptGalleryFiles, checkUpload, gameImageRule } from "../../../../shared/lib/rules";
import type { EditorGame } from "./common";
import { ErrorText } from "../../../../shared/components/ui";

export function ImageSlot({ game, field, hint }: { game: EditorGame; field: "thumbnail" | "logo" | "banner"; hint?: string }) {
  const client = useBackend();
  const [pct, setPct] = useState<number | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const current = field === "thumbnail" ? game.thumbnailUrl : field === "logo" ? game.logoUrl : game.bannerImageUrl;
  const dropPrevious = (prev: string | undefined, now?: string) => prev && prev !== now && client.action("storage.deleteObject", { gameId: game._id, storageKey: prev }).catch(() => {});
  const upload = async (file: File) => {
    const bad = checkUpload(file, gameImageRule);
    setErr(bad);
    if (bad) return;
    setPct(0);
    try {
      const u = field === "thumbnail"
        ? await uploadThrough(client, "storage.getThumbnailUploadUrl", { gameId: game._id }, file, setPct)
        : await uploadThrough(client, "storage.getGameImageUploadUrl", { gameId: game._id, kind: field }, file, setPct);
      const r = field === "thumbnail"
        ? await client.mutation<{ previousKey?: string }>("games.setGameThumbnail", { gameId: game._id, storageKey: u.storageKey })
        : await client.mutation<{ previousKey?: string }>("games.setGameImage", { gameId: game._id, field, storageKey: u.storageKey });
      dropPrevious(r?.previousKey, u.storageKey);
    } catch (e) {
      setErr(failureText(e, "Upload failed"));
    } finally {
      setPct(null);
    }
  };
  const remove = async () => {
    setErr(null);
    try {
      const r = field === "thumbnail" ? await client.mutation<{ previousKey?: string }>("games.removeGameThumbnail", { gameId: game._id }) : await client.mutation<{ previousKey?: string }>("games.removeGameImage", { gameId: game._id, field });
      dropPrevious(r?.previousKey);
    } catch (e) {
      setErr(failureText(e, "Could not remove the image. Please try again."));
    }
  };
  return (
    <div className="col" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), e.dataTransfer.files[0] && void upload(e.dataTransfer.files[0]))}>
      {current && <img src={assetUrl(current)} alt="" style={{ maxHeight: 140, alignSelf: "flex-start" }} />}
      {hint && <small className="muted">{hint}</small>}
      <div className="row">
        <label className="badge" style={{ cursor: "pointer" }}>{pct != null ? `Uploading… ${pct}%` : current ? "Replace" : "Choose image"}
          <input type="file" hidden accept="image/jpeg,image/png,image/webp" aria-label={`${field} image`} onChange={(e) => (e.target.files?.[0] && void upload(e.target.files[0]), (e.target.value = ""))} />
        </label>
        {current && <button onClick={() => void remove()}>Remove</button>}
      </div>
      {err && <ErrorText as="small">{err}</ErrorText>}
    </div>
  );
}

async function mediaInfo(file: File): Promise<{ width?: number; height?: number; duration?: number }> {
  const url = URL.createObjectURL(file);
  try {
    if (file.type.startsWith("video/")) {
      const v = document.createElement("video");
      v.src = url;
      await new Promise((r, j) => ((v.onloadedmetadata = r), (v.onerror = j)));
      return { width: v.videoWidth, height: v.videoHeight, duration: Math.floor(v.duration) };
    }
    const i = new Image();
    i.src = url;
    await new Promise((r, j) => ((i.onload = r), (i.onerror = j)));
    return { width: i.naturalWidth, height: i.naturalHeight };
  } catch {
    return {};
  } finally {
    URL.revokeObjectURL(url);
  }
}

export function MediaGallery({ game }: { game: EditorGame }) {
  const client = useBackend();
  const media = [...(game.media ?? [])].sort((a, b) => a.order - b.order);
  const [items, setItems] = useState<{ file: File; pct: number; err?: string }[]>([]);
  const [drag, setDrag] = useState<number | null>(null);
  // A deletion the backend refuses is told in the item's card, a new order below the gallery.
  const refusal = useRefusal();
  const used = media.length;
  const one = async (file: File, k: number) => {
    const upd = (p: Partial<{ pct: number; err?: string }>) => setItems((s) => s.map((x, i) => (i === k ? { ...x, ...p } : x)));
    try {
      const info = await mediaInfo(file);
      const u = await uploadThrough(client, "storage.getMediaUploadUrl", { gameId: game._id }, file, (pct) => upd({ pct }));
      const video = file.type.startsWith("video/");
      await client.mutation("games.addMedia", { gameId: game._id, kind: video ? "video" : "image", role: video ? "trailer" : "screenshot", storageKey: u.storageKey, mimeType: file.type, fileSize: file.size, ...info });
      setItems((s) => s.map((x, i) => (i === k ? { ...x, pct: 100, err: undefined } : x)));
    } catch (e) {
      upd({ err: failureText(e, "Upload failed") });
    }
  };
  const add = (files: FileList | File[]) => {
    const accepted = acceptGalleryFiles(Array.from(files), used + items.filter((x) => !x.err && x.pct < 100).length);
    const base = items.length;
    setItems((s) => [...s, ...accepted.map((file) => ({ file, pct: 0 }))]);
    accepted.forEach((f, i) => void one(f, base + i));
  };
  return (
    <div className="col">
      <div className="card col center" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), add(e.dataTransfer.files))}>
        Drag &amp; drop images or videos here
        <small className="muted">{used}/20 used · Screenshots &amp; trailers for the store gallery</small>
        <label className="badge" style={{ cursor: used >= 20 ? "default" : "pointer", opacity: used >= 20 ? 0.5 : 1 }}>Choose files
          <input type="file" hidden multiple disabled={used >= 20} accept=".png,.jpg,.jpeg,.webp,.gif,.mp4,.webm,.mov" aria-label="Gallery files" onChange={(e) => (e.target.files && add(e.target.files), (e.target.value = ""))} />
        </label>
      </div>
      {items.filter((x) => x.pct < 100 || x.err).map((x, i) => (
        <div key={i} className="row">{x.file.name} <div className="progress" style={{ width: 100 }}><div style={{ width: `${x.pct}%` }} /></div>{x.err && <><ErrorText as="span">{x.err}</ErrorText><button onClick={() => void one(x.file, items.indexOf(x))}>Retry</button></>}</div>
      ))}
      <div className="row">
        {media.map((m, i) => (
          <div key={m._id} className="card col" draggable onDragStart={() => setDrag(i)} onDragOver={(e) => e.preventDefault()} onDrop={() => {
            if (drag == null || drag === i) return;
            const ids = media.map((x) => x._id);
            const [moved] = ids.splice(drag, 1);
            ids.splice(i, 0, moved);
            setDrag(null);
            void refusal.run("order", () => client.mutation("games.reorderMedia", { gameId: game._id, orderedIds: ids }), "Could not save the new order. Please try again.");
          }}>
            {m.kind === "video" ? <video src={assetUrl(m.storageKey)} style={{ width: 120 }} /> : <img src={assetUrl(m.storageKey)} alt="" style={{ width: 120 }} />}
            <button onClick={() => void refusal.run(m._id, async () => {
              await client.mutation("games.removeMedia", { mediaId: m._id });
              client.action("storage.deleteObject", { gameId: game._id, storageKey: m.storageKey }).catch(() => {});
            }, "Could not delete the item. Please try again.")}>Delete</button>
            {refusal.failure(m._id) && <ErrorText as="small">{refusal.failure(m._id)}</ErrorText>}
          </div>
        ))}
      </div>
      {refusal.failure("order") && <ErrorText as="small">{refusal.failure("order")}</ErrorText>}
    </div>
  );
}
