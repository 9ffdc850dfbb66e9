// Pieces of a game's page: the game's record and its reading, the loading
// state and the device check.
import { useOutletContext } from "react-router-dom";
import { bool, id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { isMobileDevice } from "../../../shared/lib/platform";
import { GameMedia, gameSummaryFields, type GameSummary } from "../rules";
import { CenteredSpinner } from "../../../shared/components/ui";

export type Req = Partial<Record<"os" | "processor" | "memory" | "graphics" | "storage" | "additionalNotes", string>>;
export const Req = record<Req>({ os: opt(text), processor: opt(text), memory: opt(text), graphics: opt(text), storage: opt(text), additionalNotes: opt(text) });

type PlatformReq = { minimum: Req; recommended?: Req };
const PlatformReq = record<PlatformReq>({ minimum: Req, recommended: opt(Req) });

export interface GameAchievement { _id: string; name: string; reward?: string; description?: string; thumbnailUrl?: string }
export const GameAchievement = record<GameAchievement>({ _id: id, name: text, reward: opt(text), description: opt(text), thumbnailUrl: opt(text) });

/** An add-on as the game's page lists it. */
export interface GameDlc { _id: string; title: string; slug: string; price: number; originalPrice?: number; ormixPrice?: number; shortDescription?: string; hasWindowsBuild?: boolean; hasMacosBuild?: boolean }
const GameDlc = record<GameDlc>({ _id: id, title: text, slug: id, price: num, originalPrice: opt(num), ormixPrice: opt(num), shortDescription: opt(text), hasWindowsBuild: opt(bool), hasMacosBuild: opt(bool) });

export interface GameDetail extends GameSummary {
  logoUrl?: string;
  contentRating?: string;
  description?: string;
  tags: string[];
  copyright?: string;
  media: GameMedia[];
  achievements: GameAchievement[];
  dlc: GameDlc[];
  systemRequirements?: Partial<Record<"windows" | "macos" | "android" | "ios", PlatformReq>>;
  languages?: { audio: string[]; text: string[] };
  wishlisted?: boolean;
  purchased?: boolean;
  developer?: string;
  publisher?: string;
  communityId?: string;
  androidBuild?: { distribution: { kind: string; storageKey?: string; downloadUrl?: string }; fileSize: number };
}

/** A game's detail, its lists (media, achievements, add-ons, genres, tags, languages) read as lists. */
export const GameDetail = record<GameDetail>({
  ...gameSummaryFields,
  logoUrl: opt(text), contentRating: opt(text), description: opt(text), tags: list(text), copyright: opt(text),
  media: list(GameMedia), achievements: list(GameAchievement), dlc: list(GameDlc),
  systemRequirements: opt(record({ windows: opt(PlatformReq), macos: opt(PlatformReq), android: opt(PlatformReq), ios: opt(PlatformReq) })),
  languages: opt(record({ audio: list(text), text: list(text) })),
  wishlisted: opt(bool), purchased: opt(bool), developer: opt(text), publisher: opt(text), communityId: opt(id),
  androidBuild: opt(record({ distribution: record({ kind: text, storageKey: opt(text), downloadUrl: opt(text) }), fileSize: num })),
});

export const useGame = () => useOutletContext<GameDetail>();

export const LoadingGame = CenteredSpinner;

export const mobileDevice = isMobileDevice;
