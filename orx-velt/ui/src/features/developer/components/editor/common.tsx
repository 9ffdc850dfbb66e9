// The records the game editor's sections share: the edited game, its builds
// and its media.
import { bool, id, list, num, oneOf, opt, record, text } from "../../../../shared/backend/answers";
import { Platforms } from "../../../../shared/lib/platform";
import { Req } from "../../../games/components/gamePage";
import { type GameRecord } from "../gameForm";

/** A build of a game or of one of its add-ons (`dlcId`), as the game's record lists them. */
export interface Build { _id: string; platform: string; dlcId?: string; isCurrent?: boolean; version: string; distribution: { kind: "hosted" | "external" | "manifest"; downloadUrl?: string }; fileSize: number; installSize: number; launchPath?: string; manifestStats?: { fileCount: number; changedFiles: number; newBytes: number; reusedBytes: number }; _creationTime?: number; sha256?: string }
export const Build = record<Build>({
  _id: id, platform: text, dlcId: opt(id), isCurrent: opt(bool), version: text, distribution: record({ kind: oneOf("hosted", "external", "manifest"), downloadUrl: opt(text) }),
  fileSize: num, installSize: num, launchPath: opt(text), manifestStats: opt(record({ fileCount: num, changedFiles: num, newBytes: num, reusedBytes: num })), _creationTime: opt(num), sha256: opt(text),
});

interface MediaItem { _id: string; kind: string; storageKey: string; order: number }

export interface EditorGame extends GameRecord {
  _id: string; status: string; rejectionReason?: string; thumbnailUrl?: string; logoUrl?: string; bannerImageUrl?: string; media: MediaItem[]; builds: Build[];
  completeness?: { hasThumbnail?: boolean; hasWindowsBuild?: boolean; hasMacosBuild?: boolean; hasAndroidDelivery?: boolean; hasIosDelivery?: boolean; buildsRequired?: boolean; coreComplete?: boolean };
}
const SysReq = opt(record({ minimum: opt(Req), recommended: opt(Req) }));
/** The game's record as the editor reads it (`games.getGame`). */
export const EditorGame = record<EditorGame>({
  _id: id, title: opt(text), slug: opt(text), shortDescription: opt(text), description: opt(text), developer: opt(text), publisher: opt(text), genres: list(text), tags: list(text),
  contentRating: opt(text), languages: opt(record({ audio: list(text), text: list(text) })), copyright: opt(text), releaseStatus: opt(oneOf("released", "upcoming")), releaseDate: opt(text),
  earlyAccess: opt(bool), price: opt(num), originalPrice: opt(num), ormixPrice: opt(num), platforms: opt(Platforms),
  systemRequirements: opt(record<NonNullable<GameRecord["systemRequirements"]>>({ windows: SysReq, macos: SysReq, android: SysReq, ios: SysReq })), websiteUrl: opt(text), supportUrl: opt(text), communityId: opt(text),
  status: text, rejectionReason: opt(text), thumbnailUrl: opt(text), logoUrl: opt(text), bannerImageUrl: opt(text),
  media: list(record<MediaItem>({ _id: id, kind: text, storageKey: text, order: num })), builds: list(Build),
  completeness: opt(record({
    hasThumbnail: opt(bool), hasWindowsBuild: opt(bool), hasMacosBuild: opt(bool), hasAndroidDelivery: opt(bool), hasIosDelivery: opt(bool), buildsRequired: opt(bool), coreComplete: opt(bool),
  })),
});
