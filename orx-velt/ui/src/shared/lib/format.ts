// Pure formatters and parsers shared by the screens.

export function formatPrice(cents: number): string {
  return cents === 0 ? "Free" : `$${(cents / 100).toFixed(2)}`;
}

/** A date as "Jan 5, 2026"; "—" without one. */
export const shortUs = (ms?: number) => (ms ? new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }) : "—");

/** A figure the backend gave, else "—". */
export const figure = (n: number | undefined): number | string => n ?? "—";

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  let v = bytes;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${Math.floor(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function formatPlayTime(seconds: number): string {
  if (seconds < 60) return "0 min";
  const minutes = seconds / 60;
  if (minutes < 60) return `${Math.floor(minutes)} min`;
  const hours = seconds / 3600;
  return hours < 10 ? `${hours.toFixed(1)} hrs` : `${Math.round(hours)} hrs`;
}

export function formatLastPlayed(ms: number, now = Date.now()): string {
  const days = Math.floor((now - ms) / 86_400_000);
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days < 7) return `${days} days ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  return new Date(ms).toLocaleDateString();
}

export function progressWidth(progress: number): string {
  return `${Math.round(Math.min(1, Math.max(0, progress)) * 100)}%`;
}

export function shortAddress(a: string, head = 6, tail = 4): string {
  return a.length > head + tail + 3 ? `${a.slice(0, head)}…${a.slice(-tail)}` : a;
}

/** Lower-case, hyphen-separated form of a title for use in addresses. */
export function slugify(title: string): string {
  return title
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/** "$14.99" or "14.99" to whole cents; null when not a price. */
export function parsePriceToCents(text: string): number | null {
  const t = text.trim().replace(/^\$/, "").replace(/,/g, "");
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  const [whole, frac = ""] = t.split(".");
  return Number(whole) * 100 + Number((frac + "00").slice(0, 2));
}

export type RatingClass = "3" | "7" | "12" | "16" | "18" | "NR";

export function ratingClass(contentRating?: string | null): RatingClass {
  const t = (contentRating ?? "").trim().toLowerCase();
  if (!t) return "NR";
  if (/\bao\b/.test(t) || /adults?\s+only/.test(t) || /\bm\b/.test(t) || t.includes("mature")) return "18";
  if (/\bt\b/.test(t) || t.includes("teen")) return "12";
  if (/e\s*10/.test(t) || /everyone\s*10/.test(t)) return "7";
  if (/\be\b/.test(t) || /\bec\b/.test(t) || t.includes("everyone") || /early\s+childhood/.test(t)) return "3";
  const m = t.match(/\d{1,2}/);
  if (!m) return "NR";
  const n = Number(m[0]);
  return n >= 18 ? "18" : n >= 16 ? "16" : n >= 12 ? "12" : n >= 7 ? "7" : "3";
}

/** Minimum age a rating class asks for (NR counts as none). */
export const ratingAge = (c: RatingClass): number => (c === "NR" ? 0 : Number(c));

export const ratingInfo: Record<RatingClass, [string, string]> = {
  "3": ["Ages 3+", "Suitable for all ages"],
  "7": ["Ages 7+", "May contain mild scary content"],
  "12": ["Ages 12+", "Mild violence & suggestive themes"],
  "16": ["Ages 16+", "Realistic violence & strong language"],
  "18": ["Ages 18+", "Adults only — graphic content"],
  NR: ["Not Rated", "No age rating provided"],
};

/** Whole years between a birth date and today (local calendar). */
export function ageInYears(dob: { year: number; month: number; day: number }, today = new Date()): number {
  let age = today.getFullYear() - dob.year;
  const m = today.getMonth() + 1;
  if (m < dob.month || (m === dob.month && today.getDate() < dob.day)) age--;
  return age;
}

export const daysInMonth = (year: number, month: number): number => new Date(year, month, 0).getDate();

/** Page buttons: first, last, and the neighbours of the current page, with gaps. */
export function pageItems(total: number, current: number): (number | "…")[] {
  if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
  const out: (number | "…")[] = [1];
  const lo = Math.max(2, current - 1);
  const hi = Math.min(total - 1, current + 1);
  if (lo > 2) out.push("…");
  for (let p = lo; p <= hi; p++) out.push(p);
  if (hi < total - 1) out.push("…");
  out.push(total);
  return out;
}

export const todayUtc = (now = new Date()): string => now.toISOString().slice(0, 10);

/**
 * The name of a node's state number (the number the node library reports),
 * in the words of the node's own status texts, which the chain badge shows:
 * 1 "INSYNC", 2 "STABLE", 3 "STABLE" with the host account open, -1 "NOT
 * READY" for a node without its game chain, any other number "NOT READY";
 * what is not a number is unknown.
 */
export function nodeStateName(state: unknown): string {
  const n = typeof state === "string" && state.trim() !== "" ? Number(state) : state;
  if (typeof n !== "number" || !Number.isFinite(n)) return "Unknown";
  switch (n) {
    case -1: return "NOT READY, no game chain";
    case 1: return "INSYNC";
    case 2: return "STABLE";
    case 3: return "STABLE, host account open";
    default: return "NOT READY";
  }
}
