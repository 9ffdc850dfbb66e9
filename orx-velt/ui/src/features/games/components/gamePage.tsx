// Pieces of a game's page: the game's record and its reading, the loading
// state and the device check.
import { useOutletContext } from "react-router-dom";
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

export const LoadingGame = CenteredSpinner;

export const mobileDevice = isMobileDevice;
