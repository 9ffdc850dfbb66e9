// The records the game editor's sections share: the edited game, its builds
// and its media.
import { type GameRecord } from "../gameForm";

export interface Build { _id: string; platform: string; dlcId?: string; isCurrent: boolean; version: string; distribution: { kind: "hosted" | "external" | "manifest"; downloadUrl?: string }; fileSize: number; installSize: number; launchPath?: string; manifestStats?: { fileCount: number; changedFiles: number; newBytes: number; reusedBytes: number }; _creationTime: number; sha256?: string }

interface MediaItem { _id: string; kind: "image" | "video"; storageKey: string; order: number }

export interface EditorGame extends GameRecord {
  _id: string; status: string; rejectionReason?: string; thumbnailUrl?: string; logoUrl?: string; bannerImageUrl?: string; media?: MediaItem[]; builds?: Build[];
  completeness?: { hasThumbnail: boolean; hasWindowsBuild: boolean; hasMacosBuild: boolean; hasAndroidDelivery: boolean; hasIosDelivery: boolean; buildsRequired: boolean; coreComplete: boolean };
}
