// @vitest-environment jsdom
// Every dialog whose content loads (from the backend, the desktop program,
// the wallet extension or the chain's RPC) holds the keys typed while it
// opened until what it loads is there: each dialog is opened through the
// modal store with every answer held back; the answers it does not wait for
// are let through, and the dialog, shown, still holds the keys while one it
// waits for is held; once every answer has come, it has handed them over.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ModalHost } from "./ModalHost";
import { useAuthStore } from "./features/auth/store";
import { config } from "./shared/config";
import type { Args, BackendClient } from "./shared/backend/client";
import { BackendProvider } from "./shared/backend/react";
import { holdingKeys } from "./shared/lib/typeAhead";
import { useModalStore, type ModalKind, type ModalParams } from "./shared/stores/modal";
import { useInstallStore, useWalletStore } from "./shared/stores/persisted";
import { fakeBackend, settle, type Answers } from "./shared/testing/render";

/** The answers held back, each by the name of what it answers (a backend function, a desktop command, an extension message, an RPC method). */
let held: { name: string; go: () => void }[] = [];
const later = <T,>(name: string, value: () => T) => new Promise<T>((r) => held.push({ name, go: () => r(value()) }));

/** A backend whose live queries answer from `answers` once let through. */
function heldBackend(answers: Answers): BackendClient {
  const base = fakeBackend(answers);
  return {
    ...base,
    subscribe<T>(name: string, args: Args, onValue: (v: T) => void) {
      let live = true;
      let end = () => {};
      held.push({ name, go: () => void (live && (end = base.subscribe<T>(name, args, (v) => live && onValue(v)))) });
      return () => ((live = false), end());
    },
  };
}

const ADDRESS = "0x000000000000000000000000000000000000c0de";
const WORD = "0x" + "0".repeat(64);
const post = { id: "post1", clubId: "club1", clubName: "Club", content: "Hello", canComment: true };
const page = (items: unknown[]) => ({ page: items, continueCursor: "", isDone: true });

type Setup = { desktop?: boolean; extension?: boolean; signedIn?: boolean; wallet?: boolean };
/** A dialog, how it is opened, what the backend answers, and the names of the answers it waits for (held until the end). */
const CASES: [string, ModalKind, ModalParams, Setup, Answers, string[]][] = [
  ["Join Club, for the club", "JoinClub", { clubId: "club1" }, { signedIn: true }, { "club.getClub": { name: "Club" } }, ["club.getClub"]],
  ["Developer request, for the user's request", "DeveloperRequest", {}, { signedIn: true }, { "developers.getMyDeveloperRequest": null }, ["developers.getMyDeveloperRequest"]],
  ["Author, for the author", "AuthorInfo", { userId: "p2" }, { signedIn: true }, { "users.getAuthorInfo": { nickname: "Friend", identifier: "friend", canViewGameCollection: true }, "purchases.listUserGameCollection": { allowed: true, games: [] } }, ["users.getAuthorInfo"]],
  ["Author, for the author's games", "AuthorInfo", { userId: "p2" }, { signedIn: true }, { "users.getAuthorInfo": { nickname: "Friend", identifier: "friend", canViewGameCollection: true }, "purchases.listUserGameCollection": { allowed: true, games: [] } }, ["purchases.listUserGameCollection"]],
  ["Post, for the post", "PostDetail", { postId: "post1" }, { signedIn: true }, { "post.getPostDetail": post, "post.getPostComments": page([]) }, ["post.getPostDetail"]],
  ["Post, for its comments", "PostDetail", { postId: "post1" }, { signedIn: true }, { "post.getPostDetail": post, "post.getPostComments": page([]) }, ["post.getPostComments"]],
  ["Create post, for the threads", "CreatePostModal", { clubId: "club1" }, { signedIn: true }, { "club.getWritableThreads": { role: 2, threads: [{ id: "t1", name: "General" }] } }, ["club.getWritableThreads"]],
  ["the Messages panel, for the friends", "CommunicationPanel", {}, { signedIn: true }, { "friends.listFriends": [], "friends.listIncomingRequests": [], "chat.listConversations": [] }, ["friends.listFriends"]],
  ["Edit Profile, for the profile", "EditProfile", {}, { signedIn: true }, { "users.getMe": { nickname: "Player" } }, ["users.getMe"]],
  ["Connect Wallet on the desktop, for its check for a wallet", "ConnectWallet", {}, { desktop: true, signedIn: true }, {}, ["wallet_has_wallet"]],
  ["Connect Wallet in a browser, for the extension", "ConnectWallet", {}, { extension: true, signedIn: true }, {}, ["PING"]],
  ["Install, for the install folder", "InstallGame", { title: "Star Runner", installSize: 10, downloadSize: 5 }, { desktop: true }, {}, ["plugin:path|resolve_directory"]],
  ["Install, for the folder's free space", "InstallGame", { title: "Star Runner", installSize: 10, downloadSize: 5 }, { desktop: true }, {}, ["available_disk_space"]],
  ["Send Token, for the balance", "SendToken", {}, { signedIn: true, wallet: true }, {}, ["eth_getBalance"]],
  ["Buy with ORMIX, for the balance", "PurchaseWithOrmix", { gameId: "g1" }, { signedIn: true, wallet: true }, { "games.getGame": { title: "Star Runner", price: 1999, ormixPrice: 100 }, "tokens.getPriceBySymbol": null }, ["eth_getBalance"]],
  ["Purchase, for the platforms owned", "PurchaseGame", { gameId: "g1" }, { signedIn: true }, { "games.getGame": { title: "Star Runner", price: 1999, platforms: { windows: true, macos: true } }, "purchases.listMyOwnedIds": [], "purchases.listMyOwnedPlatformRows": [], "purchases.listMyRefundedGameIds": [] }, ["purchases.listMyOwnedPlatformRows"]],
  ["Sell NFT, for the collection's approval", "NFTSalePost", { nft: { name: "Relic" }, nftCA: ADDRESS, tokenId: "1", userWallet: ADDRESS }, { signedIn: true }, {}, ["eth_call"]],
  ["Use item in Game, for the collection's approval", "NFTSwitchPlay", { nft: { name: "Relic" }, nftCA: ADDRESS, tokenId: "1", userWallet: ADDRESS, type: "register" }, { signedIn: true }, {}, ["eth_call"]],
];

const DESKTOP: Record<string, (a: Record<string, unknown>) => unknown> = {
  wallet_has_wallet: () => false,
  wallet_is_unlocked: () => false,
  wallet_try_auto_unlock: () => null,
  "plugin:path|resolve_directory": () => "/home/player/games",
  available_disk_space: () => 1024,
};

/** The contracts the wallet's and the market's reads name (a deployment's settings). */
const CONTRACTS = { ormixTokenAddress: ADDRESS, nftAuctionAddress: ADDRESS, playSwitchAddress: ADDRESS };
const configBefore = { ...config };

let root: Root | null = null;
let host: HTMLElement | null = null;

describe("a dialog whose content loads", () => {
  beforeEach(() => {
    held = [];
    Object.assign(config, CONTRACTS);
    // A laid-out page: the dialog's focus handling skips elements without boxes, and jsdom lays out none.
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    // The chain's RPC: every call held, then answered with a zero word.
    vi.stubGlobal("fetch", async (_url: string, init: { body: string }) => {
      const { id, method } = JSON.parse(init.body) as { id: number; method: string };
      return later(method, () => new Response(JSON.stringify({ jsonrpc: "2.0", id, result: WORD })));
    });
  });
  afterEach(async () => {
    await act(async () => useModalStore.getState().close());
    await act(async () => root?.unmount());
    host?.remove();
    root = host = null;
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete (globalThis as { __TAURI_INTERNALS__?: unknown }).__TAURI_INTERNALS__;
    delete (globalThis as { chrome?: unknown }).chrome;
    useAuthStore.getState().reset();
    useWalletStore.setState({ walletAddress: null, walletType: null });
    useInstallStore.setState({ defaultInstallRoot: null });
    Object.assign(config, configBefore);
    expect(holdingKeys()).toBe(false);
  });

  /** Lets through every answer held but those named in `keep`, and the ones asked for meanwhile, until only those are held. */
  async function answerAllBut(keep: string[]) {
    for (let i = 0; i < 50; i++) {
      await settle();
      const go = held.filter((h) => !keep.includes(h.name));
      if (!go.length) return;
      held = held.filter((h) => keep.includes(h.name));
      await act(async () => go.forEach((h) => h.go()));
    }
    throw new Error(`answers still asked for: ${held.map((h) => h.name).join(", ")}`);
  }

  it.each(CASES)("%s", async (_, kind, params, setup, answers, waitsFor) => {
    if (setup.desktop) {
      Object.assign(globalThis, {
        __TAURI_INTERNALS__: { invoke: (cmd: string, a: Record<string, unknown>) => later(cmd, () => DESKTOP[cmd]?.(a) ?? null), transformCallback: () => 1 },
      });
    }
    if (setup.extension) {
      Object.assign(globalThis, { chrome: { runtime: { sendMessage: (_id: string, m: { type: string }, reply: (r: unknown) => void) => void later(m.type, () => reply({ success: true })) } } });
    }
    if (setup.signedIn) useAuthStore.getState().setUser({ uid: "u1", email: "player@example.test", nickname: "Player", convexId: "p1", walletAddress: setup.wallet ? ADDRESS : undefined }, "sess");
    if (setup.wallet) useWalletStore.setState({ walletAddress: ADDRESS, walletType: "embedded" });
    host = document.body.appendChild(document.createElement("div"));
    const r = (root = createRoot(host));
    await act(async () => r.render(<BackendProvider client={heldBackend(answers)}><ModalHost /></BackendProvider>));
    await act(async () => useModalStore.getState().open(kind, params));
    await answerAllBut(waitsFor);
    expect(held.map((h) => h.name), "what the dialog waits for is asked for").toEqual(expect.arrayContaining([waitsFor[0]]));
    expect(document.querySelector('[role="dialog"]'), "the dialog is shown").not.toBeNull();
    expect(holdingKeys(), "the keys held while it loads").toBe(true);
    await answerAllBut([]);
    expect(document.querySelector('[role="dialog"]'), "the dialog is shown").not.toBeNull();
    expect(holdingKeys(), "the keys handed over once it has loaded").toBe(false);
  });
});
