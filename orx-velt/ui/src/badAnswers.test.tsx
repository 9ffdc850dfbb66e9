// @vitest-environment jsdom
// Every view that reads the backend, as a user meets it when the backend
// answers in shapes the view does not take: each live query answers the same
// bad value (null; an empty record, a number, a text, where a record is read
// and also where a list is; lists and pages whose items are null, empty
// records, numbers or records without their ids). Each view renders without
// an error and without a loading state left standing (no skeleton, spinner
// or "Loading" text once every query is answered). A second round keeps the
// answers that open a view's inner parts (the game of a game's page, the
// author of an author card, the game of the editor) and answers all others
// badly.
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "./features/auth/store";
import { ProfilePage } from "./features/account/screens/ProfilePage";
import { LibraryPage } from "./features/account/screens/LibraryPage";
import { PurchasesPage } from "./features/account/screens/PurchasesPage";
import { WishlistPage } from "./features/account/screens/WishlistPage";
import { EditProfileDialog } from "./features/account/dialogs/EditProfileDialog";
import { TransactionDetailDialog } from "./features/account/dialogs/TransactionDetailDialog";
import { SpotList } from "./features/admin/components/common";
import { AdminCatalogue } from "./features/admin/screens/AdminCatalogue";
import { AdminDevelopers } from "./features/admin/screens/AdminDevelopers";
import { AdminDlcList } from "./features/admin/screens/AdminDlcList";
import { AdminDlcReview } from "./features/admin/screens/AdminDlcReview";
import { AdminGameReview } from "./features/admin/screens/AdminGameReview";
import { AdminOverview } from "./features/admin/screens/AdminOverview";
import { AdminRefundReview } from "./features/admin/screens/AdminRefundReview";
import { AdminRefunds } from "./features/admin/screens/AdminRefunds";
import { PostDetailDialog } from "./features/community/dialogs/PostDetailDialog";
import { CreatePostDialog, JoinClubDialog } from "./features/community/dialogs/postDialogs";
import { CommunityPage } from "./features/community/screens/CommunityPage";
import { DeveloperRequestDialog } from "./features/developer/dialogs/DeveloperRequestDialog";
import { ApiTokensPage } from "./features/developer/screens/ApiTokensPage";
import { DeveloperGames } from "./features/developer/screens/DeveloperGames";
import { DeveloperOverview } from "./features/developer/screens/DeveloperOverview";
import { GameEditorPage } from "./features/developer/screens/GameEditorPage";
import { PurchaseGameDialog, PurchaseWithOrmixDialog } from "./features/games/dialogs/purchase";
import { GameAchievementsTab } from "./features/games/screens/GameAchievementsTab";
import { GameCommunityTab } from "./features/games/screens/GameCommunityTab";
import { GameOverviewTab } from "./features/games/screens/GameOverviewTab";
import { GamePageFrame } from "./features/games/screens/GamePageFrame";
import { ChatButton } from "./features/social/components/ChatButton";
import { ChatView } from "./features/social/components/chat";
import { NewMessageToast } from "./features/social/components/messageNotices";
import { ClubsTab } from "./features/social/components/panel/ClubsTab";
import { FriendsTab } from "./features/social/components/panel/friends";
import { StatusTab } from "./features/social/components/panel/status";
import type { Sub, usePresence } from "./features/social/components/panelParts";
import { AuthorInfoDialog } from "./features/social/dialogs/AuthorInfoDialog";
import { BrowsePage } from "./features/storefront/screens/BrowsePage";
import { HomePage } from "./features/storefront/screens/HomePage";
import { PointsPage } from "./features/account/screens/PointsPage";
import { BackendProvider } from "./shared/backend/react";
import { cleanup, fakeBackend, render, settle, type Answers } from "./shared/testing/render";

const BAD: [string, unknown][] = [
  ["null", null],
  ["an empty record", {}],
  ["a number", 3],
  ["a text", "three"],
  ["a list of null", [null]],
  ["a list of empty records", [{}]],
  ["a list of numbers", [3]],
  ["a list of records without their ids", [{ title: "Untitled", name: "Nameless", nickname: "Nick", label: "Label", gameName: "Game", price: 100, status: "draft" }]],
  ["a page of null and empty records", { page: [null, {}], continueCursor: "", isDone: true }],
];

/** A backend whose every live query answers `bad`, but for those of `kept`. */
const answering = (bad: unknown, kept: Answers = {}) => new Proxy({}, { has: () => true, get: (_, name: string) => (name in kept ? kept[name] : bad) }) as Answers;

const noPresence = { mode: "system", status: "online", setMode() {}, choose() {} } as unknown as ReturnType<typeof usePresence>;
const sub = (s: Sub) => ({ sub: s, setSub: () => {} });

/** A view at an address of the app (its route pattern), as the router shows it. */
const at = (url: string, pattern: string, node: ReactNode) => () => (
  <MemoryRouter initialEntries={[url]}>
    <Routes><Route path={pattern} element={node} /></Routes>
  </MemoryRouter>
);
const gamePage = (url: string) => () => (
  <MemoryRouter initialEntries={[url]}>
    <Routes>
      <Route path="/games/:gameId" element={<GamePageFrame />}>
        <Route index element={<GameOverviewTab />} />
        <Route path="achievements" element={<GameAchievementsTab />} />
        <Route path="community" element={<GameCommunityTab />} />
      </Route>
    </Routes>
  </MemoryRouter>
);
const plain = (node: ReactNode) => at("/", "*", node);

// [the view, how it is shown]
const VIEWS: [string, () => ReactNode][] = [
  ["the home page", plain(<HomePage />)],
  ["the browse page", plain(<BrowsePage />)],
  ["a game's overview", gamePage("/games/tq")],
  ["a game's achievements", gamePage("/games/tq/achievements")],
  ["a game's new posts", gamePage("/games/tq/community")],
  ["a game's hot posts", gamePage("/games/tq/community?tab=hot")],
  ["a game's posts of the user", gamePage("/games/tq/community?tab=my")],
  ["a game's comments of the user", gamePage("/games/tq/community?tab=my-comments")],
  ["the profile", plain(<ProfilePage />)],
  ["the library as a list", at("/account/library?view=list", "/account/library", <LibraryPage />)],
  ["the library as a grid", plain(<LibraryPage />)],
  ["the purchases", plain(<PurchasesPage />)],
  ["a purchase's detail", plain(<TransactionDetailDialog params={{ purchaseId: "o1" }} />)],
  ["the profile editor", plain(<EditProfileDialog />)],
  ["the wishlist as a grid", plain(<WishlistPage />)],
  ["the wishlist as a list", at("/account/wishlist?view=list", "/account/wishlist", <WishlistPage />)],
  ["the community", plain(<CommunityPage />)],
  ["a post's detail", plain(<PostDetailDialog params={{ postId: "po1" }} />)],
  ["the join club dialog", plain(<JoinClubDialog params={{ clubId: "c1" }} />)],
  ["the create post dialog", plain(<CreatePostDialog params={{ clubId: "c1" }} />)],
  ["the developer overview", plain(<DeveloperOverview />)],
  ["the developer's games", plain(<DeveloperGames />)],
  ["the API tokens", plain(<ApiTokensPage />)],
  ["the game editor", at("/developer/games/g1", "/developer/games/:gameId", <GameEditorPage />)],
  ["the developer request", plain(<DeveloperRequestDialog />)],
  ["the admin overview", plain(<AdminOverview />)],
  ["the catalogue", plain(<AdminCatalogue />)],
  ["the featured games", plain(<SpotList kind="featured" />)],
  ["the promoted games", plain(<SpotList kind="promoted" />)],
  ["the developer requests", plain(<AdminDevelopers />)],
  ["the refund requests", plain(<AdminRefunds />)],
  ["a refund's review", at("/dashboard/refunds/r1", "/dashboard/refunds/:refundId", <AdminRefundReview />)],
  ["the add-ons", plain(<AdminDlcList />)],
  ["an add-on's review", at("/dashboard/dlc/d1", "/dashboard/dlc/:dlcId", <AdminDlcReview />)],
  ["a game's review", at("/dashboard/review/g1", "/dashboard/review/:gameId", <AdminGameReview />)],
  ["the purchase by card", plain(<PurchaseGameDialog params={{ gameId: "g1" }} />)],
  ["an add-on's purchase by card", plain(<PurchaseGameDialog params={{ gameId: "g1", dlcId: "d1" }} />)],
  ["the purchase with ORMIX", plain(<PurchaseWithOrmixDialog params={{ gameId: "g1" }} />)],
  ["the friends", plain(<FriendsTab {...sub({ k: "list" })} toAdd={() => {}} />)],
  ["the club chats", plain(<ClubsTab {...sub({ k: "list" })} />)],
  ["the communication settings", plain(<StatusTab presence={noPresence} {...sub({ k: "settings" })} />)],
  ["the blocked users", plain(<StatusTab presence={noPresence} {...sub({ k: "blocked" })} />)],
  ["a direct chat", plain(<ChatView target={{ kind: "dm", conversationId: "cv1" }} title="Bo" onBack={() => {}} emptyText="Send a message to start chatting" />)],
  ["a club chat", plain(<ChatView target={{ kind: "club", clubId: "c1", role: 3 }} title="Club" onBack={() => {}} emptyText="Be the first to say hello to the club" />)],
  ["the new-message toast", plain(<NewMessageToast />)],
  ["the messages button", plain(<ChatButton />)],
  ["an author's card", plain(<AuthorInfoDialog params={{ userId: "p2" }} />)],
];

const game = {
  _id: "g1", slug: "tq", title: "Table Quest", price: 999, communityId: "c1", genres: ["Strategy"], tags: [],
  achievements: [{ _id: "a1", name: "First Table" }], dlc: [{ _id: "d1", title: "Expansion", slug: "expansion", price: 0 }],
};
// The answers that open the inner parts of the views.
const KEPT: Answers = {
  "games.getGameDetail": game,
  "games.getGame": { ...game, status: "approved", media: [], builds: [] },
  "users.getAuthorInfo": { nickname: "Bo", identifier: "bo", canViewGameCollection: true },
  "club.getWritableThreads": { role: 3, threads: [{ id: "t1", name: "General" }] },
};

describe("a view whose answers are of another shape", () => {
  // The document of the tests measures nothing: the carousels' observer of sizes does nothing.
  beforeAll(() => vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} }));
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    vi.restoreAllMocks();
  });

  describe.each([
    ["every answer", {}],
    ["every answer but those that open the view's parts", KEPT],
  ])("with %s", (_, kept) => {
    describe.each(BAD)("as %s", (__, bad) => {
      it.each(VIEWS)("%s renders without an error and without a loading state", async (_view, view) => {
        const errors = vi.spyOn(console, "error").mockImplementation(() => {});
        vi.spyOn(console, "warn").mockImplementation(() => {});
        useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1", role: "admin" }, "token");
        const host = await render(view(), answering(bad, kept));
        await settle();
        expect(errors.mock.calls.map((c) => String(c[0]))).toEqual([]);
        expect(host.querySelector(".skeleton, .spinner")).toBeNull();
        expect(host.textContent).not.toMatch(/Loading/);
      });
    });
  });

  // The points page reads the service's actions (the balance, a page of point transactions).
  const POINT_PAGES: [string, unknown][] = [...BAD, ["a page of transactions that are null and an empty record", { data: [null, {}], total: 2, page: 1, limit: 20, totalPages: 1 }]];
  it.each(POINT_PAGES)("the points page renders without an error when the service's actions answer %s", async (_, bad) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");
    const client = { ...fakeBackend({}), action: async <T,>() => bad as T };
    const host = await render(<BackendProvider client={client}>{plain(<PointsPage />)()}</BackendProvider>);
    await settle();
    expect(errors.mock.calls.map((c) => String(c[0]))).toEqual([]);
    expect(host.textContent).not.toMatch(/Loading/);
    expect(host.querySelector("tbody")?.textContent).toBe("No Transactions found");
  });
});
