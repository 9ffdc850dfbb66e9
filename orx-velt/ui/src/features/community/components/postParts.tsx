// Pieces of posts and comments: the post record as the backend answers it,
// avatars, media strips and viewer, link previews, mentions and toggles.
import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, useRefusal } from "../../../shared/backend/react";
import { bool, id, list, mapped, num, oneOf, opt, record, text, type Fields, type Shape } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { throttle } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { onBackdropPress, useDialogFocus } from "../../../shared/components/ui";
import { Icon } from "../../../shared/components/icons";

export interface Media { url: string; type?: string; thumbnailUrl?: string }
export const Media = record<Media>({ url: text, type: opt(text), thumbnailUrl: opt(text) });

export interface Og { url?: string; title?: string; description?: string; image?: string; siteName?: string }
export const Og = record<Og>({ url: opt(text), title: opt(text), description: opt(text), image: opt(text), siteName: opt(text) });
/** A post's link previews: a list of them, or one preview by itself. */
const OgList: Shape<Og[]> = { kind: "a list", read: (v, at) => list(Og).read(typeof v === "object" && v !== null && !Array.isArray(v) ? [v] : v, at) };

/** A post's author, a liker, a comment's author. */
export interface Person { id: string; nickname?: string; avatarUrl?: string }
export const Person = record<Person>({ id: id, nickname: opt(text), avatarUrl: opt(text) });

export interface Post {
  id: string; clubId: string; clubName: string; club?: { id: string; name: string; category?: string; clubAvatarUrl?: string };
  author?: Person; title?: string; content?: string; createdAt?: number;
  media?: Media[]; ogData?: Og[]; statistics?: { likeCount?: number; commentCount?: number }; isLikedByUser?: boolean;
  recentLikers?: Person[];
}

export interface PostDetail extends Post { thread?: { name: string }; isOfficial?: boolean; isBookmarked?: boolean; allowComments?: "open" | "closed"; canComment?: boolean }

/** A post as the backend answers it: its club named by `clubId` and `clubName`, by `club`, or by both. */
export type RawPost<P extends Post = Post> = Omit<P, "clubId" | "clubName"> & { clubId?: string; clubName?: string };

/** The post normalised: its lists always lists, its club fields filled both ways. */
export function normalisePost<P extends Post>(p: RawPost<P>): P & { ogData: Og[]; media: Media[]; recentLikers: Person[] } {
  const club = p.club ?? (p.clubId ? { id: p.clubId, name: p.clubName ?? "" } : undefined);
  return {
    ...p, ogData: p.ogData ?? [], media: p.media ?? [], recentLikers: p.recentLikers ?? [],
    clubId: p.clubId ?? club?.id ?? "", clubName: p.clubName ?? club?.name ?? "", club,
  } as P & { ogData: Og[]; media: Media[]; recentLikers: Person[] };
}

const postFields: Fields<RawPost> = {
  id: id, clubId: opt(id), clubName: opt(text), club: opt(record({ id: id, name: text, category: opt(text), clubAvatarUrl: opt(text) })),
  author: opt(Person), title: opt(text), content: opt(text), createdAt: opt(num), media: list(Media), ogData: OgList,
  statistics: opt(record({ likeCount: opt(num), commentCount: opt(num) })), isLikedByUser: opt(bool), recentLikers: list(Person),
};
/** A post of a page of posts, normalised. */
export const Post = mapped(record<RawPost>(postFields), (p) => normalisePost<Post>(p));
/** A post's detail, normalised. */
export const PostDetail = mapped(
  record<RawPost<PostDetail>>({ ...postFields, thread: opt(record({ name: text })), isOfficial: opt(bool), isBookmarked: opt(bool), allowComments: opt(oneOf("open", "closed")), canComment: opt(bool) }),
  (p) => normalisePost<PostDetail>(p),
);

const initials = (n?: string) => (n ?? "?").slice(0, 2).toUpperCase();

export function Av({ url, name, size = 32 }: { url?: string; name?: string; size?: number }) {
  return <span className="avatar" style={{ width: size, height: size }}>{url ? <img src={assetUrl(url)} alt="" width={size} height={size} /> : initials(name)}</span>;
}

/**
 * A post's media over the whole window, a modal dialog with the shared
 * frame's focus handling: the focus moves into it (its Close), Tab and
 * Shift+Tab stay inside, the arrow keys and Previous and Next go to the item
 * before or after (round at the ends), and Escape, Close or a press beside
 * the item close it and give the focus back to the thumbnail that opened it.
 * It lies over the page at the document's end, so that a dialog it opens
 * from (the Post) stays behind it.
 */
export function MediaViewer({ media, start, onClose }: { media: Media[]; start: number; onClose(): void }) {
  const [i, setI] = useState(start);
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onClose);
  const go = (d: number) => setI((x) => (x + d + media.length) % media.length);
  const m = media[i];
  return createPortal(
    <div className="overlay" style={{ zIndex: 80 }} onMouseDown={onBackdropPress(onClose)}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Media viewer"
        ref={ref}
        tabIndex={-1}
        className="col"
        style={{ alignItems: "center", outline: "none" }}
        data-testid="media-viewer"
        onKeyDown={(e) => {
          if (e.target instanceof HTMLMediaElement) return; // a video's own controls take the arrows
          if (e.key === "ArrowRight") go(1);
          else if (e.key === "ArrowLeft") go(-1);
        }}
      >
        <button aria-label="Close" onClick={onClose} style={{ alignSelf: "flex-end", background: "var(--popover)" }}>
          <Icon name="close" />
        </button>
        {m.type?.startsWith("video") ? <video src={assetUrl(m.url)} controls style={{ maxWidth: "90vw", maxHeight: "80vh" }} /> : <img src={assetUrl(m.url)} alt="" style={{ maxWidth: "90vw", maxHeight: "80vh" }} />}
        <div className="row">
          {media.length > 1 && <button aria-label="Previous" onClick={() => go(-1)}>‹</button>}
          <span className="badge" style={{ background: "var(--popover)", color: "var(--foreground)" }}>{i + 1} / {media.length}</span>
          {media.length > 1 && <button aria-label="Next" onClick={() => go(1)}>›</button>}
        </div>
      </div>
    </div>,
    document.body,
  );
}

/** A post's thumbnails, each a button that opens the viewer on its item, named by its kind and place ("Expand image 1 of 3"). */
export function MediaStrip({ media, onViewer }: { media: Media[]; onViewer(i: number): void }) {
  if (!media.length) return null;
  return (
    <div className="carousel" style={{ overflowX: "auto" }}>
      {media.map((m, i) => (
        <button key={i} className="ghost" onClick={(e) => (e.stopPropagation(), onViewer(i))} aria-label={`Expand ${m.type?.startsWith("video") ? "video" : "image"} ${i + 1} of ${media.length}`} title="Tap to expand">
          {m.type?.startsWith("video") ? <video src={assetUrl(m.url)} style={{ height: 120 }} /> : <img src={assetUrl(m.thumbnailUrl ?? m.url)} alt="" style={{ height: 120 }} />}
        </button>
      ))}
    </div>
  );
}

export function LinkPreviews({ og }: { og?: Og[] }) {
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

/**
 * Optimistic like/bookmark toggle with a 2-second throttle; the backend's
 * answer wins, and a refusal turns it back and leaves its text in `failure`
 * until the next toggle.
 */
export function useToggle(initial: { on: boolean; count: number }, fn: string, args: Record<string, unknown>, keyOn: string, keyCount?: string, message = "Sign in to like posts.") {
  const client = useBackend();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const gate = useMemo(() => throttle(2000), []);
  const [state, setState] = useState(initial);
  const refusal = useRefusal();
  useEffect(() => setState(initial), [initial.on, initial.count]); // eslint-disable-line react-hooks/exhaustive-deps
  const toggle = () => {
    if (!signedIn) return open("LoginRequired", { message });
    if (!gate()) return;
    setState((s) => ({ on: !s.on, count: s.count + (s.on ? -1 : 1) }));
    void refusal.run(fn, async () => {
      const r = await client.mutation<Record<string, unknown> | null>(fn, args);
      if (r && typeof r[keyOn] === "boolean") setState((s) => ({ on: r[keyOn] as boolean, count: keyCount && typeof r[keyCount] === "number" ? (r[keyCount] as number) : s.count }));
    }, "Something went wrong. Please try again.").then((ok) => ok || setState(initial));
  };
  return { ...state, toggle, failure: refusal.failure(fn) };
}
