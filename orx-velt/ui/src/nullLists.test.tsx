// @vitest-environment jsdom
// The views that read lists, as a user meets them when the backend answers
// anything else where a list (or a page of one) is read: null, where it has
// no list to give, an object, a text, a number. Each view shows its empty
// state, not an error, and a shape other than null is told on the console.
import type { ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "./features/auth/store";
import { PurchasesPage } from "./features/account/screens/PurchasesPage";
import { WishlistPage } from "./features/account/screens/WishlistPage";
import { Achievements } from "./features/developer/components/editor/achievements";
import { ApiTokensPage } from "./features/developer/screens/ApiTokensPage";
import { DeveloperGames } from "./features/developer/screens/DeveloperGames";
import { DeveloperOverview } from "./features/developer/screens/DeveloperOverview";
import { ClubsTab } from "./features/social/components/panel/ClubsTab";
import { FriendsTab } from "./features/social/components/panel/friends";
import { AuthorInfoDialog } from "./features/social/dialogs/AuthorInfoDialog";
import { useQuery } from "./shared/backend/react";
import { list, nullable, record, text } from "./shared/backend/answers";
import { cleanup, render, type Answers } from "./shared/testing/render";

const SHAPES: [string, unknown][] = [
  ["null", null],
  ["an object", { items: "not a list" }],
  ["a text", "three games"],
  ["a number", 3],
];

/** A backend whose every live query answers `shape`. */
const allAnswer = (shape: unknown) => new Proxy({}, { has: () => true, get: () => shape }) as Answers;

// [the view, what it shows when empty, the function that answered]
const LISTS: [string, () => ReactNode, string, string][] = [
  ["the wishlist", () => <WishlistPage />, "Your wishlist is empty. Browse the store to add games.", "wishlists.listMyWishlist"],
  ["the API tokens", () => <ApiTokensPage />, "No tokens yet.", "apiTokens.listApiTokens"],
  ["the game editor's achievements", () => <Achievements gameId="g1" />, "No achievements yet.", "achievements.listForGame"],
  ["the Messages panel's Clubs tab", () => <ClubsTab sub={{ k: "list" }} setSub={() => {}} />, "No club chats yet", "club.listJoinedChatClubs"],
  ["the Messages panel's Friends tab", () => <FriendsTab sub={{ k: "list" }} setSub={() => {}} toAdd={() => {}} />, "No friends yet", "friends.listFriends"],
  ["the purchases (a paginated list)", () => <PurchasesPage />, "No purchases yet.", "purchases.listMyPurchases"],
  ["the developer's games (pages by number)", () => <DeveloperGames />, "No games yet", "games.getMyGamesPaginated"],
];

// [the view, the answers with `list` where a list inside one is read, what it shows]
const INSIDE: [string, () => ReactNode, (list: unknown) => Answers, string][] = [
  [
    "the developer overview's games",
    () => <DeveloperOverview />,
    (games) => ({
      "developerAnalytics.getDeveloperStats": {
        summary: { totalRevenue: 0, totalSales: 0, totalDownloads: 0, totalWishlists: 0, playtime: 0 },
        statusCounts: { approved: 0, pending_review: 0, draft: 0, rejected: 0 },
        games,
      },
    }),
    "You haven't created any games yet.",
  ],
  [
    "the author card's game collection",
    () => <AuthorInfoDialog params={{ userId: "p2" }} />,
    (games) => ({
      "users.getAuthorInfo": { nickname: "Friend", identifier: "friend", canViewGameCollection: true, isOwner: false },
      "purchases.listUserGameCollection": { allowed: true, games },
    }),
    "Game collection (0)No games yet",
  ],
];

describe("a list answered as something else", () => {
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    vi.restoreAllMocks();
  });
  const signIn = () => useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");

  describe.each(SHAPES)("as %s", (shapeName, shape) => {
    it.each(LISTS)("%s shows its empty state", async (_, view, empty, fn) => {
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      const told = vi.spyOn(console, "warn").mockImplementation(() => {});
      signIn();
      const host = await render(<MemoryRouter>{view()}</MemoryRouter>, allAnswer(shape));
      expect(host.textContent).toContain(empty);
      expect(host.textContent).not.toContain("Loading…");
      expect(host.querySelector(".skeleton")).toBeNull();
      expect(errors).not.toHaveBeenCalled();
      const tells = told.mock.calls.map((c) => String(c[0])).filter((t) => t.startsWith(`[backend] ${fn}`));
      expect(tells.length).toBe(shapeName === "null" ? 0 : 1);
    });

    it.each(INSIDE)("%s inside its answer shows none", async (_, view, answers, shown) => {
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      vi.spyOn(console, "warn").mockImplementation(() => {});
      signIn();
      const host = await render(<MemoryRouter>{view()}</MemoryRouter>, answers(shape));
      expect(host.textContent?.replace(/\s+/g, "")).toContain(shown.replace(/\s+/g, ""));
      expect(errors).not.toHaveBeenCalled();
    });
  });
});

// Checked by the type check (tsc in scripts/ui-test.sh), never run: a list
// shape given to useQuery does not compile, so no list read hands a null
// answer on.
export function listsThroughUseQuery() {
  // @ts-expect-error a list is read with useListQuery
  useQuery("wishlists.listMyWishlistIds", {}, list(text));
  // @ts-expect-error also where the answer may be null
  useQuery("wishlists.listMyWishlistIds", {}, nullable(list(text)));
  useQuery("games.browse", {}, record({ page: list(text) }));
}
