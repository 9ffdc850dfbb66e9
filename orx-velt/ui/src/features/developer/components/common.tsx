// Pieces the developer pages share: the developer's game record, the game
// states' labels and the amount formatting.
export const GAME_STATUS: Record<string, string> = { draft: "Draft", pending_review: "In Review", approved: "Live", rejected: "Rejected" };

export const shortUs = (ms: number) => new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });

export interface DevGame { _id: string; title: string; slug: string; thumbnailUrl?: string; genres?: string[]; platforms?: Record<string, boolean>; price: number; originalPrice?: number; status: string; missing?: string[]; _creationTime: number; communityId?: string }
