// @vitest-environment jsdom
// The views that read lists, as a user meets them when the backend has no
// list to give and answers null: each shows its empty state, not an error.
import type { ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "./features/auth/store";
import { WishlistPage } from "./features/account/screens/WishlistPage";
import { Achievements } from "./features/developer/components/editor/achievements";
import { ApiTokensPage } from "./features/developer/screens/ApiTokensPage";
import { ClubsTab } from "./features/social/components/panel/ClubsTab";
import { FriendsTab } from "./features/social/components/panel/friends";
import { useQuery } from "./shared/backend/react";
import { cleanup, render, type Answers } from "./shared/testing/render";

/** A backend whose every live query answers null. */
const allNull = new Proxy({}, { has: () => true, get: () => null }) as Answers;

const VIEWS: [string, () => ReactNode, string][] = [
  ["the wishlist", () => <WishlistPage />, "Your wishlist is empty. Browse the store to add games."],
  ["the API tokens", () => <ApiTokensPage />, "No tokens yet."],
  ["the game editor's achievements", () => <Achievements gameId="g1" />, "No achievements yet."],
  ["the Messages panel's Clubs tab", () => <ClubsTab sub={{ k: "list" }} setSub={() => {}} />, "No club chats yet"],
  ["the Messages panel's Friends tab", () => <FriendsTab sub={{ k: "list" }} setSub={() => {}} toAdd={() => {}} />, "No friends yet"],
];

describe("a list answered null", () => {
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    vi.restoreAllMocks();
  });

  it.each(VIEWS)("%s shows its empty state", async (_, view, empty) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");
    const host = await render(<MemoryRouter>{view()}</MemoryRouter>, allNull);
    expect(host.textContent).toContain(empty);
    expect(host.textContent).not.toContain("Loading…");
    expect(errors).not.toHaveBeenCalled();
  });
});

// Checked by the type check (tsc in scripts/ui-test.sh), never run: a list type
// given to useQuery does not compile, so no list read hands a null answer on.
export function listsThroughUseQuery() {
  // @ts-expect-error a list is read with useListQuery
  useQuery<string[]>("wishlists.listMyWishlistIds", {});
  // @ts-expect-error also where the answer may be null
  useQuery<string[] | null>("wishlists.listMyWishlistIds", {});
  useQuery<{ page: string[] } | null>("games.browse", {});
}
