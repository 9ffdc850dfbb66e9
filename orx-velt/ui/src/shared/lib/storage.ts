// Local-storage access that never throws: failed writes are ignored, failed
// or malformed reads give the default.
export function readText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeText(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* ignored */
  }
}
export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}
export function readJson<T>(key: string, fallback: T): T {
  const raw = readText(key);
  if (raw == null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

export interface RecentClubVisit {
  clubId: string;
  visitedAt: number;
}
export function readRecentClubVisits(): RecentClubVisit[] {
  const v = readJson<unknown>("orx_recent_club_visits", []);
  return Array.isArray(v)
    ? v.filter((e): e is RecentClubVisit => !!e && typeof e.clubId === "string" && typeof e.visitedAt === "number")
    : [];
}
export function recordClubVisit(clubId: string, now = Date.now()): void {
  const list = [{ clubId, visitedAt: now }, ...readRecentClubVisits().filter((e) => e.clubId !== clubId)].slice(0, 10);
  writeText("orx_recent_club_visits", JSON.stringify(list));
}

export interface Dob {
  year: number;
  month: number;
  day: number;
}
export function readDob(): Dob | null {
  const v = readJson<Record<string, unknown> | null>("ormix:dob", null);
  if (!v || typeof v !== "object") return null;
  const { year, month, day } = v;
  return typeof year === "number" && typeof month === "number" && typeof day === "number" ? { year, month, day } : null;
}
