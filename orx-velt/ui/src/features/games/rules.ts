// Release, price and action rules of one game.
import { todayUtc } from "../../shared/lib/format";
import { Platforms } from "../../shared/lib/platform";
import { bool, either, id, list, num, oneOf, opt, record, text } from "../../shared/backend/answers";

export interface GameSummary {
  _id: string;
  slug: string;
  title: string;
  shortDescription?: string;
  thumbnailUrl?: string;
  bannerImageUrl?: string;
  genres?: string[];
  platforms?: Platforms;
  price: number;
  originalPrice?: number;
  ormixPrice?: number;
  releaseStatus?: string;
  releaseDate?: string;
  earlyAccess?: boolean;
}
/** The fields of a game summary, for the records that carry them. */
export const gameSummaryFields = {
  _id: id, slug: id, title: text, shortDescription: opt(text), thumbnailUrl: opt(text), bannerImageUrl: opt(text), genres: list(text), platforms: opt(Platforms),
  price: num, originalPrice: opt(num), ormixPrice: opt(num), releaseStatus: opt(text), releaseDate: opt(text), earlyAccess: opt(bool),
};
export const GameSummary = record<GameSummary>(gameSummaryFields);

/** An item of a game's gallery. */
export interface GameMedia { _id: string; kind: string; storageKey: string; order: number }
export const GameMedia = record<GameMedia>({ _id: id, kind: text, storageKey: text, order: num });

export function isUpcoming(g: Pick<GameSummary, "releaseStatus" | "releaseDate">, now = new Date()): boolean {
  if (g.releaseStatus === "upcoming") return true;
  if (g.releaseStatus === "released") return false;
  return !!g.releaseDate && g.releaseDate > todayUtc(now);
}

export const isComingSoon = (g: GameSummary, now = new Date()) => isUpcoming(g, now) && !g.earlyAccess;

export type PriceLine =
  | { kind: "comingSoon" }
  | { kind: "free" }
  | { kind: "sale"; discount: number; original: number; price: number }
  | { kind: "price"; price: number };

export function priceLine(g: GameSummary, now = new Date()): PriceLine {
  if (isComingSoon(g, now)) return { kind: "comingSoon" };
  if (g.price === 0) return { kind: "free" };
  if (g.originalPrice != null && g.price < g.originalPrice)
    return { kind: "sale", discount: Math.round(((g.originalPrice - g.price) / g.originalPrice) * 100), original: g.originalPrice, price: g.price };
  return { kind: "price", price: g.price };
}

export interface Build {
  version: string;
  fileSize: number;
  installSize: number;
  sha256: string;
  launchPath: string;
  distribution: { kind: "hosted"; storageKey: string } | { kind: "external"; downloadUrl: string } | { kind: "manifest"; manifestHash: string };
}
export const Distribution = either(
  either(record<{ kind: "hosted"; storageKey: string }>({ kind: oneOf("hosted"), storageKey: text }), record<{ kind: "external"; downloadUrl: string }>({ kind: oneOf("external"), downloadUrl: text })),
  record<{ kind: "manifest"; manifestHash: string }>({ kind: oneOf("manifest"), manifestHash: text }),
);
export const Build = record<Build>({ version: text, fileSize: num, installSize: num, sha256: text, launchPath: text, distribution: Distribution });
export interface InstallRecord {
  installed: boolean;
  installedVersion?: string;
  launchCommand?: string;
  playtimeSeconds?: number;
  lastPlayedAt?: number;
}
export const InstallRecord = record<InstallRecord>({ installed: bool, installedVersion: opt(text), launchCommand: opt(text), playtimeSeconds: opt(num), lastPlayedAt: opt(num) });
/** What the backend has for playing a game here: its build (none without one for this platform) and the install record. */
export interface PlayableInfo {
  build?: Build | null;
  install?: InstallRecord | null;
}
export const PlayableInfo = record<PlayableInfo>({ build: opt(Build), install: opt(InstallRecord) });
/** The playable info of an answer that has none (null, or not of its shape): no build. */
export const NO_PLAYABLE: PlayableInfo = {};

export type GameAction =
  | { kind: "loading" }
  | { kind: "unsupportedPlatform" }
  | { kind: "comingSoon" }
  | { kind: "buy"; price: number; refunded: boolean }
  | { kind: "get"; refunded: boolean }
  | { kind: "owned" }
  | { kind: "install"; build: Build }
  | { kind: "update"; build: Build; launchCommand: string }
  | { kind: "play"; launchCommand: string };

export interface ActionInputs {
  desktop: boolean;
  supported: boolean; // this machine's platform is one of the game's
  ownershipLoading: boolean;
  ownedHere: boolean; // platform row (desktop, supported) or owned id
  refunded: boolean;
  playable: PlayableInfo | undefined;
}

export function deriveAction(g: GameSummary, i: ActionInputs, now = new Date()): GameAction {
  if (i.ownershipLoading) return { kind: "loading" };
  if (i.desktop && !i.supported) return { kind: "unsupportedPlatform" };
  if (!i.ownedHere) {
    if (isComingSoon(g, now)) return { kind: "comingSoon" };
    return g.price > 0 ? { kind: "buy", price: g.price, refunded: i.refunded } : { kind: "get", refunded: i.refunded };
  }
  if (!i.desktop) return { kind: "owned" };
  if (!i.playable) return { kind: "loading" };
  const { build, install } = i.playable;
  if (!build) return { kind: "unsupportedPlatform" };
  if (!install || !install.installed || !install.launchCommand) return { kind: "install", build };
  if (install.installedVersion !== build.version) return { kind: "update", build, launchCommand: install.launchCommand };
  return { kind: "play", launchCommand: install.launchCommand };
}

export type InstallSource = { kind: "archive"; url: string } | { kind: "manifest"; manifestUrl: string };

export function installSource(build: Build, assetBase: string): InstallSource {
  const d = build.distribution;
  if (d.kind === "manifest") return { kind: "manifest", manifestUrl: `${assetBase}/builds/blobs/${d.manifestHash}` };
  return { kind: "archive", url: d.kind === "hosted" ? `${assetBase}/${d.storageKey}` : d.downloadUrl };
}

export function directUrl(build: Build, assetBase: string): string {
  const s = installSource(build, assetBase);
  if (s.kind === "manifest") throw new Error("Manifest-based builds have no direct download URL");
  return s.url;
}

/** Platform rows: a null platform counts for both windows and macos. */
export const rowOwns = (rows: { platform: string | null }[], platform: string) =>
  rows.some((r) => r.platform === platform || (r.platform == null && (platform === "windows" || platform === "macos")));
