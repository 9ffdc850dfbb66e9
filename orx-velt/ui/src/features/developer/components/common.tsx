// Pieces the developer pages share: the developer's game record, the game
// states' labels and the date formatting.
import { id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { Platforms } from "../../../shared/lib/platform";

export const GAME_STATUS: Record<string, string> = { draft: "Draft", pending_review: "In Review", approved: "Live", rejected: "Rejected" };

export { shortUs } from "../../../shared/lib/format";

/** One of the developer's games (`games.getMyGamesPaginated`), with what it still misses. */
export interface DevGame { _id: string; title: string; slug: string; thumbnailUrl?: string; genres: string[]; platforms?: Platforms; price: number; originalPrice?: number; status: string; missing: string[]; _creationTime?: number; communityId?: string }
export const DevGame = record<DevGame>({
  _id: id, title: text, slug: id, thumbnailUrl: opt(text), genres: list(text), platforms: opt(Platforms), price: num, originalPrice: opt(num), status: text,
  missing: list(text), _creationTime: opt(num), communityId: opt(id),
});
