// Pieces of a game's page: the game's record and its reading, the loading
// state and the device check.
import { useOutletContext } from "react-router-dom";
import { listOf } from "../../../shared/backend/answers";
import { isMobileDevice } from "../../../shared/lib/platform";
import type { GameSummary } from "../rules";
import { CenteredSpinner } from "../../../shared/components/ui";

export type Req = Partial<Record<"os" | "processor" | "memory" | "graphics" | "storage" | "additionalNotes", string>>;

export interface GameDetail extends GameSummary {
  logoUrl?: string;
  contentRating?: string;
  description?: string;
  tags?: string[];
  copyright?: string;
  media?: { _id: string; kind: string; storageKey: string; order: number }[];
  achievements?: { _id: string; name: string; reward?: string; description?: string; thumbnailUrl?: string }[];
  dlc?: { _id: string; title: string; slug: string; price: number; ormixPrice?: number; shortDescription?: string; hasWindowsBuild: boolean; hasMacosBuild: boolean }[];
  systemRequirements?: Partial<Record<"windows" | "macos" | "android" | "ios", { minimum: Req; recommended?: Req }>>;
  languages?: { audio: string[]; text: string[] };
  wishlisted?: boolean;
  purchased?: boolean;
  developer?: string;
  publisher?: string;
  communityId?: string;
  androidBuild?: { distribution: { kind: string; storageKey?: string; downloadUrl?: string }; fileSize: number };
}

export const useGame = () => useOutletContext<GameDetail>();

/** The game's detail with its lists (media, achievements, add-ons, genres, tags, languages) read as lists. */
export function readGameDetail(g: GameDetail): GameDetail {
  const list = <T,>(v: T[] | undefined, what: string) => listOf<T>(v, `games.getGameDetail ${what}`);
  return {
    ...g,
    media: list(g.media, "media"), achievements: list(g.achievements, "achievements"), dlc: list(g.dlc, "dlc"),
    genres: list(g.genres, "genres"), tags: list(g.tags, "tags"),
    languages: g.languages ? { audio: list(g.languages.audio, "audio languages"), text: list(g.languages.text, "text languages") } : undefined,
  };
}

export const LoadingGame = CenteredSpinner;

export const mobileDevice = isMobileDevice;
