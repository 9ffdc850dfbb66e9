// @vitest-environment jsdom
// The actions of the UI that the backend can refuse, as a user meets a
// refusal: each action is taken the way a user takes it with a backend that
// refuses every mutation and action, and the backend's message appears as an
// alert (role "alert", announced as it appears) beside the action, not
// elsewhere on the page. Then the texts the views show when the backend
// answers null: what they read does not exist.
import { act, useState, type ReactNode } from "react";
import { MemoryRouter, Outlet, Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "./features/auth/store";
import { WalletCard } from "./features/account/components/WalletCard";
import { SpotList } from "./features/admin/components/common";
import { AdminCatalogue } from "./features/admin/screens/AdminCatalogue";
import { AdminDevelopers } from "./features/admin/screens/AdminDevelopers";
import { AdminDlcReview } from "./features/admin/screens/AdminDlcReview";
import { AdminGameReview } from "./features/admin/screens/AdminGameReview";
import { AdminRefundReview } from "./features/admin/screens/AdminRefundReview";
import { PostCard } from "./features/community/components/PostCard";
import { PostDetailDialog } from "./features/community/dialogs/PostDetailDialog";
import { JoinClubDialog } from "./features/community/dialogs/postDialogs";
import { Achievements } from "./features/developer/components/editor/achievements";
import { AddOns } from "./features/developer/components/editor/addOns";
import { BuildBlock } from "./features/developer/components/editor/builds";
import type { EditorGame } from "./features/developer/components/editor/common";
import { ImageSlot, MediaGallery } from "./features/developer/components/editor/media";
import { DlcRow, GameActionButton } from "./features/games/components/GameAction";
import type { GameSummary } from "./features/games/rules";
import { GameAchievementsTab } from "./features/games/screens/GameAchievementsTab";
import { GamePageFrame } from "./features/games/screens/GamePageFrame";
import { ChatView } from "./features/social/components/chat";
import { FriendsTab } from "./features/social/components/panel/friends";
import { StatusTab } from "./features/social/components/panel/status";
import type { Sub, usePresence } from "./features/social/components/panelParts";
import { AuthorInfoDialog } from "./features/social/dialogs/AuthorInfoDialog";
import { WalletProfileSync } from "./features/wallet/wallet";
import type { BackendClient } from "./shared/backend/client";
import { BackendProvider } from "./shared/backend/react";
import { useWalletStore } from "./shared/stores/persisted";
import { cleanup, fakeBackend, render, settle, type Answers } from "./shared/testing/render";

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const labelled = (label: string) => document.querySelector(`[aria-label="${label}"]`);
async function click(el: Element | null) {
  expect(el).not.toBeNull();
  await act(async () => void el!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
  await settle();
}
async function fire(el: Element | null, type: string) {
  expect(el).not.toBeNull();
  await act(async () => void el!.dispatchEvent(new Event(type, { bubbles: true })));
  await settle();
}
/** Picks `value` in a select as a user does. */
async function choose(el: Element | null, value: string) {
  expect(el).toBeInstanceOf(HTMLSelectElement);
  (el as HTMLSelectElement).value = value;
  await fire(el, "change");
}
/** Hands `file` to a file field as the file chooser does. */
async function pick(el: Element | null, file: File) {
  expect(el).toBeInstanceOf(HTMLInputElement);
  Object.defineProperty(el, "files", { value: [file], configurable: true });
  await fire(el, "change");
}
/** The alerts of the document whose text is `text`. */
const alertsOf = (text: string) => [...document.querySelectorAll('[role="alert"]')].filter((e) => e.textContent?.replace(/\s+/g, " ").trim() === text);
/** Whether `alert` is beside `action`: inside its parent or its parent's parent. */
const beside = (alert: Element, action: Element) => !!(action.parentElement?.contains(alert) || action.parentElement?.parentElement?.contains(alert));

/** A backend that refuses every mutation and action with `message`, as an answer over the network does (in a later task); its live queries answer from `answers`. */
const refusing = (message: string, answers: Answers): BackendClient => {
  const refuse = async <T,>(): Promise<T> => {
    await new Promise((r) => setTimeout(r, 0));
    throw new Error(message);
  };
  return { ...fakeBackend(answers), mutation: refuse, action: refuse };
};

const at = Date.UTC(2026, 2, 3, 12);
const editorGame = { _id: "g1", title: "Pong", slug: "pong", status: "approved" } as unknown as EditorGame;
const catalogGame = { _id: "g1", title: "Pong", developer: "Atari", price: 0, status: "draft", _creationTime: at };
const free: GameSummary = { _id: "g1", slug: "pong", title: "Pong", price: 0 };
const paid: GameSummary = { ...free, price: 999 };
const post = { id: "po1", clubId: "c1", clubName: "Table Club", createdAt: at, content: "Hello", statistics: { likeCount: 0, commentCount: 1 } };
const comment = { id: "cm1", content: "Nice", createdAt: at, likeCount: 0, isLiked: false, replyCount: 0, author: { id: "p2", nickname: "Bo" } };
const lastPage = (page: unknown[]) => ({ page, continueCursor: "", isDone: true });
const friend = { _id: "p2", nickname: "Bo", identifier: "bo", friendshipId: "fs1" };
const owned = { "purchases.listMyOwnedIds": [], "purchases.listMyOwnedPlatformRows": [], "purchases.listMyRefundedGameIds": [] };
const address = "0x000000000000000000000000000000000000c0De";
const noPresence = {} as ReturnType<typeof usePresence>;

/** The friends tab with its sub-page held as the panel holds it. */
function Friends({ start }: { start: Sub }) {
  const [sub, setSub] = useState<Sub>(start);
  return <FriendsTab sub={sub} setSub={setSub} toAdd={() => {}} />;
}

// [the action, the view, its live answers, what the user does (it gives the
// element the refusal is told beside, as it stands afterwards)]
const ACTIONS: [string, () => ReactNode, Answers, () => Promise<Element | null>][] = [
  ["removing a featured game", () => <SpotList kind="featured" />, { "featuredGames.listFeaturedAdmin": [catalogGame] }, async () => (await click(button("Remove")), button("Remove"))],
  [
    "approving a developer request",
    () => <AdminDevelopers />,
    { "developers.listDevelopers": [{ _id: "r1", requester: "Nia", organizationName: "Forge", country: "Chile", status: "pending" }] },
    async () => (await click(labelled("Request actions")), await click(button("Approve")), labelled("Request actions")),
  ],
  [
    "featuring a game of the catalogue",
    () => <AdminCatalogue />,
    { "games.adminListGames": lastPage([catalogGame]) },
    async () => (await click(labelled("Game actions")), await click(button("Feature")), labelled("Game actions")),
  ],
  [
    "submitting an add-on for review",
    () => <AddOns game={editorGame} />,
    { "dlc.listForGame": [{ _id: "d1", title: "Expansion", status: "draft", price: 100 }] },
    async () => (await click(button("Submit for review")), button("Submit for review")),
  ],
  [
    "deleting an add-on",
    () => <AddOns game={editorGame} />,
    { "dlc.listForGame": [{ _id: "d1", title: "Expansion", status: "draft", price: 100 }] },
    async () => (await click(button("Delete")), button("Delete")),
  ],
  ["deleting an achievement", () => <Achievements gameId="g1" />, { "achievements.listForGame": [{ _id: "a1", name: "First Blood" }] }, async () => (await click(button("Delete")), button("Delete"))],
  [
    "uploading an achievement's badge",
    () => <Achievements gameId="g1" />,
    { "achievements.listForGame": [] },
    async () => {
      await click(button("+ Add achievement"));
      const field = document.querySelector('input[type="file"]');
      await pick(field, new File(["png"], "badge.png", { type: "image/png" }));
      return field;
    },
  ],
  ["removing a game's thumbnail", () => <ImageSlot game={{ ...editorGame, thumbnailUrl: "thumb.png" }} field="thumbnail" />, {}, async () => (await click(button("Remove")), button("Remove"))],
  [
    "deleting a gallery item",
    () => <MediaGallery game={{ ...editorGame, media: [{ _id: "m1", kind: "image", storageKey: "shot.png", order: 0 }] } as EditorGame} />,
    {},
    async () => (await click(button("Delete")), button("Delete")),
  ],
  [
    "moving a gallery item",
    () => <MediaGallery game={{ ...editorGame, media: [{ _id: "m1", kind: "image", storageKey: "a.png", order: 0 }, { _id: "m2", kind: "image", storageKey: "b.png", order: 1 }] } as EditorGame} />,
    {},
    async () => {
      const items = document.querySelectorAll("[draggable]");
      await fire(items[1], "dragstart");
      await fire(items[0], "drop");
      return items[0];
    },
  ],
  [
    "removing a build",
    () => <BuildBlock game={{ ...editorGame, builds: [{ _id: "b1", platform: "windows", isCurrent: true, version: "1.0", distribution: { kind: "hosted" }, fileSize: 1, installSize: 1, _creationTime: at }] } as EditorGame} platform="windows" />,
    {},
    async () => (await click(button("Remove")), button("Remove")),
  ],
  ["getting a free game", () => <GameActionButton game={free} />, owned, async () => (await click(button("Get")), button("Get"))],
  ["buying a game from the library", () => <GameActionButton game={paid} compact />, owned, async () => (await click(button("Buy")), button("Buy"))],
  [
    "getting a free add-on",
    () => <DlcRow gameId="g1" dlc={{ _id: "d1", title: "Expansion", slug: "expansion", price: 0 }} />,
    { ...owned, "dlc.listMyOwnedDlcPlatformRows": [] },
    async () => (await click(button("Get")), button("Get")),
  ],
  ["liking a post", () => <PostCard post={post} />, {}, async () => (await click(labelled("Like 0")), labelled("Like 0"))],
  [
    "bookmarking a post",
    () => <PostDetailDialog params={{ postId: "po1" }} />,
    { "post.getPostDetail": post, "post.getPostComments": lastPage([]) },
    async () => (await click(labelled("Bookmark")), labelled("Bookmark")),
  ],
  [
    "liking a comment",
    () => <PostDetailDialog params={{ postId: "po1" }} />,
    { "post.getPostDetail": post, "post.getPostComments": lastPage([comment]) },
    async () => {
      const like = document.querySelector('[data-testid="comment"] button[aria-pressed]');
      await click(like);
      return like;
    },
  ],
  [
    "reacting to a chat message",
    () => <ChatView target={{ kind: "dm", conversationId: "c1" }} title="Bo" onBack={() => {}} emptyText="Say hello" />,
    { "chat.getConversation": null, "chat.listMessages": lastPage([{ _id: "ms1", _creationTime: at, senderId: "p2", body: "Hi", reactions: [{ emoji: "👍", profileId: "p2" }] }]) },
    async () => (await click(button("👍 1")), button("👍 1")),
  ],
  [
    "changing a communication setting",
    () => <StatusTab presence={noPresence} sub={{ k: "settings" }} setSub={() => {}} />,
    { "userPreferences.getMyPreferences": {} },
    async () => (await choose(labelled("Profile Visibility"), "private"), labelled("Profile Visibility")),
  ],
  [
    "opening a friend's chat",
    () => <Friends start={{ k: "list" }} />,
    { "friends.listFriends": [friend], "friends.listIncomingRequests": [], "chat.listConversations": [] },
    async () => (await click(document.querySelector('[data-testid="friend-row"]')), document.querySelector('[data-testid="friend-row"]')),
  ],
  [
    "removing a friend",
    () => <Friends start={{ k: "manage" }} />,
    { "friends.listFriends": [friend], "friends.listIncomingRequests": [], "chat.listConversations": [] },
    async () => (await click(button("Remove friend")), await click(button("Remove")), button("Remove friend")),
  ],
  [
    "disconnecting the wallet",
    () => (
      <>
        <WalletProfileSync />
        <WalletCard />
      </>
    ),
    { "users.getMe": { walletAddress: address } },
    async () => (await click(button("Disconnect")), button("Disconnect")),
  ],
];

// [the view, its live answers, what it shows]
const NULLS: [string, () => ReactNode, Answers, string][] = [
  ["a game's achievements of a slug no game has", () => <GameAchievementsTab />, { "achievements.listBySlug": null }, "Game not found."],
  ["a game's achievements when it has none", () => <GameAchievementsTab />, { "achievements.listBySlug": [] }, "No achievements available."],
  ["a game's page of a slug no game has", () => <GamePageFrame />, { "games.getGameDetail": null }, "Game not found"],
  ["a game's review of an id no game has", () => <AdminGameReview />, { "games.getGame": null }, "Game not found."],
  ["an add-on's review of an id no add-on has", () => <AdminDlcReview />, { "dlc.adminGetDlc": null }, "Add-on not found."],
  ["a refund's review of an id no request has", () => <AdminRefundReview />, { "refunds.getRefundRequest": null }, "Refund request not found."],
  ["the author card of a user who is gone", () => <AuthorInfoDialog params={{ userId: "p9" }} />, { "users.getAuthorInfo": null }, "User not found"],
  ["a post that is gone", () => <PostDetailDialog params={{ postId: "po9" }} />, { "post.getPostDetail": null }, "Post not found or you don't have permission to view it."],
  ["joining a club that is gone", () => <JoinClubDialog params={{ clubId: "c9" }} />, { "club.getClub": null }, "This club is no longer available."],
];

describe("a refused action", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    vi.stubGlobal("IntersectionObserver", class { observe() {} disconnect() {} });
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");
    useWalletStore.setState({ hydrated: true, walletAddress: address, walletType: null, pendingSync: undefined });
  });
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    useWalletStore.setState({ walletAddress: null, walletType: null, pendingSync: undefined });
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it.each(ACTIONS)("of %s is told beside it as an alert", async (_, view, answers, take) => {
    const message = "The backend refused this";
    await render(
      <MemoryRouter>
        <BackendProvider client={refusing(message, answers)}>{view()}</BackendProvider>
      </MemoryRouter>,
    );
    await settle();
    expect(alertsOf(message)).toEqual([]);
    const action = await take();
    await settle();
    expect(action).not.toBeNull();
    const told = alertsOf(message);
    expect(told).toHaveLength(1);
    expect(beside(told[0], action!)).toBe(true);
  });

  it("of a communication setting shows the stored value again", async () => {
    const answers = { "userPreferences.getMyPreferences": { allowProfileView: "friend" } };
    await render(
      <BackendProvider client={refusing("Not now", answers)}>
        <StatusTab presence={noPresence} sub={{ k: "settings" }} setSub={() => {}} />
      </BackendProvider>,
    );
    await settle();
    await choose(labelled("Profile Visibility"), "private");
    expect(alertsOf("Not now")).toHaveLength(1);
    expect((labelled("Profile Visibility") as HTMLSelectElement).value).toBe("friend");
  });
});

describe("a view whose backend answers null", () => {
  afterEach(async () => {
    await cleanup();
  });

  it.each(NULLS)("%s", async (_, view, answers, text) => {
    const host = await render(
      <MemoryRouter initialEntries={["/x/pong"]}>
        <Routes>
          <Route path="/x/:gameId" element={<Outlet context={{ slug: "pong" }} />}>
            <Route index element={view()} />
          </Route>
        </Routes>
      </MemoryRouter>,
      answers,
    );
    await settle();
    expect([...host.querySelectorAll("p, h2, strong")].map((e) => e.textContent?.trim())).toContain(text);
  });
});
