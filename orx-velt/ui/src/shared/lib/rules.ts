// Text and input rules shared by the account, social, community, developer
// and admin screens. Pure functions, tested in rules.test.ts.
import { z } from "zod";

// ---- uploads: checked by type and size before anything is sent ----
export interface UploadRule {
  types: RegExp; // against the MIME type
  exts?: string[]; // allowed file-name extensions, lower case
  maxBytes: number;
  tooBig: (name: string) => string;
  badType?: (name: string) => string;
}
export const MB = 1024 * 1024;
export const extOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

export function checkUpload(file: { name: string; type: string; size: number }, rule: UploadRule): string | null {
  const ext = extOf(file.name);
  const typeOk = rule.types.test(file.type || "") || (!file.type && !!rule.exts?.includes(ext));
  if (!typeOk || (rule.exts && !rule.exts.includes(ext))) return rule.badType ? rule.badType(file.name) : `"${file.name}" is not a supported file type.`;
  if (file.size > rule.maxBytes) return rule.tooBig(file.name);
  return null;
}

export const IMAGE_EXTS = ["jpg", "jpeg", "png", "gif", "webp", "avif", "bmp", "tiff"];
export const VIDEO_EXTS = ["mp4", "mov", "avi", "webm", "mkv", "flv", "wmv", "m4v", "3gp"];
export const POST_MAX_FILES = 10;
export const postMediaRule = (file: { type: string }): UploadRule =>
  file.type.startsWith("image/")
    ? { types: /^image\//, maxBytes: 20 * MB, tooBig: (n) => `"${n}" exceeds the 20 MB image limit.` }
    : { types: /^(video|audio)\//, maxBytes: 20 * MB, tooBig: (n) => `"${n}" exceeds the 20 MB video/audio limit.` };
export const profileImageRule: UploadRule = { types: /^image\/(png|jpeg|webp|gif)$/, maxBytes: 10 * MB, tooBig: (n) => `"${n}" is larger than 10 MB.` };
export const dmAttachmentRule: UploadRule = { types: /^(image|video)\//, maxBytes: 20 * MB, tooBig: (n) => `"${n}" is larger than 20 MB.` };
export const gameImageRule: UploadRule = {
  types: /^image\/(jpeg|png|webp)$/, exts: ["jpg", "jpeg", "png", "webp"], maxBytes: 20 * MB,
  tooBig: (n) => `"${n}" is larger than 20 MB.`, badType: () => "Only JPEG, PNG or WEBP images are accepted.",
};
export const galleryRule: UploadRule = {
  types: /^(image|video)\//, exts: ["png", "jpg", "jpeg", "webp", "gif", "mp4", "webm", "mov"], maxBytes: 500 * MB,
  tooBig: (n) => `"${n}" is larger than 500 MB.`,
};
export const buildRule = (platform: string): UploadRule => ({
  types: /.*/, exts: platform === "android" ? ["apk"] : ["zip", "gz", "tar", "7z", "dmg"], maxBytes: 64 * 1024 * MB,
  tooBig: (n) => `"${n}" is too large.`, badType: (n) => `"${n}" is not a ${platform === "android" ? ".apk" : ".zip, .gz, .tar, .7z or .dmg"} file.`,
});

// ---- profile ----
export const NICKNAME_LOCK_MS = 1_209_600_000;
export const nicknameUnlocksAt = (changedAt: number | undefined | null, now = Date.now()): number | null =>
  changedAt != null && now < changedAt + NICKNAME_LOCK_MS ? changedAt + NICKNAME_LOCK_MS : null;
export const longDate = (ms: number) => new Date(ms).toLocaleDateString("en-US", { month: "long", day: "numeric", year: "numeric" });
export const profileSchema = z.object({
  nickname: z.string().min(1, "Name is required").max(32, "Max 32 characters"),
  bio: z.string().max(280, "Max 280 characters"),
  location: z.string().max(80, "Max 80 characters"),
  website: z.string().refine((s) => s === "" || /^https?:\/\/.+/.test(s), "Must be a valid URL (https://…)"),
  languagePreference: z.string().max(40, "Max 40 characters"),
});

/** Available points: earned − redeemed, non-numbers count as 0. */
export function availablePoints(b: { totalZtEarned?: unknown; totalZtRedeemed?: unknown } | null | undefined): number | null {
  if (!b) return null;
  const n = (v: unknown) => {
    const x = typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN;
    return Number.isFinite(x) ? x : 0;
  };
  return n(b.totalZtEarned) - n(b.totalZtRedeemed);
}
export function pointsAmount(type: string, amount: number | string): string {
  if (["earned", "rewarded", "charged"].includes(type)) return `+${amount}P`;
  if (["used", "deducted"].includes(type)) return `-${amount}P`;
  return String(amount);
}
export const positiveInt = (v: string | null, d: number) => {
  const n = Number(v);
  return v != null && Number.isFinite(n) && n > 0 ? Math.floor(n) : d;
};

// ---- chat ----
export const MESSAGE_MAX = 2000;
export const cutMessage = (s: string) => s.slice(0, MESSAGE_MAX);
export const showRemaining = (s: string) => s.length > 1600;
export const attachmentKind = (mime: string) => (mime.startsWith("video/") ? "video" : mime === "image/gif" ? "gif" : "image");
export const unreadBadge = (n: number | undefined) => (!n ? null : n > 99 ? "99+" : String(n));
export function shortTime(ms: number, now = Date.now()): string {
  const d = now - ms;
  if (d < 60_000) return "just now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m ago`;
  return new Date(ms).toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" });
}
export function daySeparator(ms: number, now = new Date()): string {
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(new Date(ms))) / 86_400_000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  return new Date(ms).toLocaleDateString("en-US", { weekday: "long", month: "short", day: "numeric" });
}
/** Toggling a reaction: removes the user's own emoji, else adds it. */
export const reactionOp = (reactions: { emoji: string; profileId: string }[], emoji: string, me: string): "add" | "remove" =>
  reactions.some((r) => r.emoji === emoji && r.profileId === me) ? "remove" : "add";
export function groupReactions(reactions: { emoji: string; profileId: string }[], me: string) {
  const m = new Map<string, { emoji: string; count: number; mine: boolean }>();
  for (const r of reactions) {
    const g = m.get(r.emoji) ?? { emoji: r.emoji, count: 0, mine: false };
    g.count++;
    g.mine ||= r.profileId === me;
    m.set(r.emoji, g);
  }
  return [...m.values()];
}
/** Presence after a blur of `ms` milliseconds in system mode. */
export const AWAY_AFTER_MS = 300_000;
export const presenceAfterBlur = (ms: number) => (ms >= AWAY_AFTER_MS ? "away" : "online");

// ---- community ----
export function postTime(ms: number | undefined, now = Date.now()): string {
  if (ms === undefined) return "";
  const d = now - ms;
  if (d < 60_000) return "Just now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h`;
  return new Date(ms).toLocaleDateString();
}
/** The at-sign query just before the cursor, or null. */
export function mentionQuery(text: string, cursor: number): string | null {
  const m = text.slice(0, cursor).match(/@(\w*)$/);
  return m ? m[1] : null;
}
export const mentionMatches = <T extends { nickname: string }>(cands: T[], q: string) =>
  cands.filter((c) => c.nickname.toLowerCase().startsWith(q.toLowerCase())).slice(0, 5);
export function applyMention(text: string, cursor: number, nickname: string): { text: string; cursor: number } {
  const before = text.slice(0, cursor).replace(/@(\w*)$/, `@${nickname} `);
  return { text: before + text.slice(cursor), cursor: before.length };
}
const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const mentionRe = (nick: string) => new RegExp(`@${esc(nick)}(?=\\s|$)`);
/** Mentions still present in the text, once each. */
export function collectMentions(text: string, chosen: Map<string, string>): { profileId: string; nickname: string }[] {
  return [...chosen].filter(([nick]) => mentionRe(nick).test(text)).map(([nickname, profileId]) => ({ profileId, nickname }));
}
/** Splits text into plain and mention parts; longer nicknames match first. */
export function mentionParts(text: string, nicknames: string[]): { text: string; mention: boolean }[] {
  const names = [...new Set(nicknames)].filter(Boolean).sort((a, b) => b.length - a.length);
  if (!names.length) return [{ text, mention: false }];
  const re = new RegExp(`@(?:${names.map(esc).join("|")})(?=\\s|$)`, "g");
  const out: { text: string; mention: boolean }[] = [];
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index! > last) out.push({ text: text.slice(last, m.index), mention: false });
    out.push({ text: m[0], mention: true });
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), mention: false });
  return out;
}
export const LINK_RE = /https?:\/\/(?:www\.)?[^\s<>"'{}|\\^`[\]]{4,}/;
export const firstLink = (s: string) => s.match(LINK_RE)?.[0] ?? null;
export const clubLevel = (n: number | undefined) => Math.min(8, Math.max(1, n ?? 1));

/** A club member's role by its number (0 to 5); "" for another value. */
export const CLUB_ROLES = ["Everyone", "Guest", "Member", "Moderator", "Admin", "Owner"] as const;
export const clubRoleName = (role: unknown): string => (typeof role === "number" && CLUB_ROLES[role]) || "";

/** Leading edge throttle: at most one call per `ms`. */
export function throttle(ms: number, now: () => number = Date.now) {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < ms) return false;
    last = t;
    return true;
  };
}

// ---- developer ----
/** Slug proposed from a title. */
export const titleSlug = (t: string) =>
  t.toLowerCase().trim().replace(/[^a-z0-9\s-]/g, "").replace(/\s+/g, "-").replace(/-+/g, "-");
/** Dollar text to cents: anything but digits and "." dropped; unparsable or negative → 0. */
export function dollarsToCents(t: string): number {
  const n = Number.parseFloat(t.replace(/[^0-9.]/g, ""));
  return Number.isFinite(n) && n >= 0 ? Math.round(n * 100) : 0;
}
/** Key from a name: runs of characters other than a-z and 0-9 become "_". */
export const keyFromName = (s: string) => s.trim().toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "");
export const wholeBytes = (t: string) => {
  const d = t.replace(/\D/g, "");
  return d ? Number(d) : 0;
};

export const GALLERY_MAX = 20;
/** Gallery files accepted into the free places (wrong kinds and sizes are skipped). */
export function acceptGalleryFiles<T extends { name: string; type: string; size: number }>(files: T[], taken: number): T[] {
  const out: T[] = [];
  for (const f of files) {
    if (out.length >= GALLERY_MAX - taken) break;
    if (!checkUpload(f, galleryRule)) out.push(f);
  }
  return out;
}
export interface BuildDraft { version: string; launchPath: string; sha256: string; downloadSize: number; kind: "hosted" | "external"; uploaded: boolean; downloadUrl: string; android: boolean }
/** The items a build still lacks before it can be saved. */
export function missingBuildItems(b: BuildDraft): string[] {
  const miss: string[] = [];
  if (!b.version.trim()) miss.push("version");
  if (!b.android && !b.launchPath.trim()) miss.push("launch path");
  if (!b.sha256.trim()) miss.push("SHA-256");
  if (!b.downloadSize) miss.push("download size");
  if (b.kind === "hosted" && !b.uploaded) miss.push("uploaded file");
  if (b.kind === "external" && !b.downloadUrl.trim()) miss.push("download URL");
  return miss;
}

// ---- admin ----
export const sortAllowed = (search: string, status: string) => !(search.trim().length >= 2) && status !== "all";

// ---- information pages ----
export const WAITLIST_EMAIL = /^\S+@\S+\.\S+$/;
