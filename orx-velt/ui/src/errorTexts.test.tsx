// @vitest-environment jsdom
// Error texts as a user of a screen reader meets them: the screens, dialogs
// and forms below, each brought into its error state the way a user does,
// tell the error as an alert (role "alert"), so it is announced as it appears.
import { act, type ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "./features/auth/store";
import { AuthDialog } from "./features/auth/dialogs/auth";
import { LiveSettings } from "./features/developer/components/editor/LiveSettings";
import type { EditorGame } from "./features/developer/components/editor/common";
import { GameForm } from "./features/developer/components/gameForm";
import { DeveloperRequestDialog } from "./features/developer/dialogs/DeveloperRequestDialog";
import { InstallGameDialog } from "./features/games/dialogs/launcher";
import { NFTBidDialog } from "./features/market/dialogs/nft";
import { MarketPage } from "./features/market/screens/MarketPage";
import { SendTokenDialog } from "./features/wallet/dialogs/SendTokenDialog";
import { WalletSetupDialog } from "./features/wallet/dialogs/WalletSetupDialog";
import type { BackendClient } from "./shared/backend/client";
import { BackendProvider } from "./shared/backend/react";
import { NO_SERVICE, serviceSettingsHint } from "./shared/config";
import { StatusBadges } from "./shared/components/shell/StatusBadges";
import { cleanup, fakeBackend, render, settle, type Answers } from "./shared/testing/render";
import { WishlistPage } from "./features/account/screens/WishlistPage";
import { ApiTokensPage } from "./features/developer/screens/ApiTokensPage";
import { GameCard } from "./features/games/components/games";
import type { GameSummary } from "./features/games/rules";

/** Types `text` into a React-controlled field as a user does. */
function type(field: Element | null, text: string) {
  expect(field).not.toBeNull();
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, text);
  field!.dispatchEvent(new Event("input", { bubbles: true }));
}
const field = (label: string) => document.querySelector(`[aria-label="${label}"]`);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
async function click(el: Element | null) {
  expect(el).not.toBeNull();
  await act(async () => void el!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
  await settle();
}
/** The texts of the document's alerts. */
const alerts = () => [...document.querySelectorAll('[role="alert"]')].map((e) => e.textContent?.replace(/\s+/g, " ").trim() ?? "");

/** A backend whose mutations all fail with `message`; its live queries answer from `answers`. */
const failingMutations = (message: string, answers: Answers = {}): BackendClient => ({
  ...fakeBackend(answers),
  mutation: async () => {
    throw new Error(message);
  },
});

/** `view` with a backend that refuses every mutation with `message`. */
const refused = (message: string, view: ReactNode, answers: Answers = {}) => () => <BackendProvider client={failingMutations(message, answers)}>{view}</BackendProvider>;

const token = { _id: "t1", label: "Build machine", _creationTime: Date.UTC(2026, 0, 5, 12) };
const pong: GameSummary = { _id: "g1", slug: "pong", title: "Pong", price: 0 };

const game = { _id: "g1", title: "Pong", slug: "pong", status: "approved" } as unknown as EditorGame;
const auction = { auctionIdx: 3, highestBid: "500000000000000000000", startingBid: "100000000000000000000", nft: { name: "Land 3", image: "" }, collection: { name: "Lands" } };
const wallet = "0x000000000000000000000000000000000000c0De";

/** The wallet set-up's password step: the two passwords typed, then Continue. */
const walletPasswords = (password: string, again: string) => async () => {
  await act(async () => (type(field("Password"), password), type(field("Confirm Password"), again)));
  await click(button("Continue"));
};

/** How the desktop program answers the UI's commands in these cases. */
const desktop: Record<string, unknown> = {
  "plugin:path|resolve_directory": "/home/ann/.local/share/orx-velt",
  available_disk_space: 1_000_000,
  quarn_node_status: { supported: true, loaded: true, started: false, rpcPort: 0, lastError: "The node library could not be loaded" },
  media_server_status: { installed: true, started: false, lastError: null },
};

// [what, the view, what the user does to meet the error (null: it is there
// as the view opens), the errors told]
const CASES: [string, () => ReactNode, (() => Promise<unknown>) | null, string[]][] = [
  ["the market when it does not answer", () => <MarketPage />, null, ["Failed to fetch NFTs Retry"]],
  ["a bid below the highest one", () => <NFTBidDialog params={{ nft: auction, userWallet: wallet }} />, null, ["Bid must be higher than 500 ORMIX"]],
  [
    "the install dialog on a drive with too little space",
    () => <InstallGameDialog params={{ title: "Pong", installSize: 5_000_000, downloadSize: 1_000 }} />,
    null,
    ["Not enough free space on this drive. Choose another location."],
  ],
  ["the sign-in without an auth service", () => <AuthDialog params={{}} />, null, [`${NO_SERVICE}. ${serviceSettingsHint()}`]],
  ["the wallet's set-up with a short password", () => <WalletSetupDialog />, walletPasswords("short", "short"), ["Password must be at least 8 characters."]],
  ["the wallet's set-up with passwords that differ", () => <WalletSetupDialog />, walletPasswords("long enough", "long enougH"), ["Passwords do not match."]],
  [
    "a token sent to a malformed address, more than the balance",
    () => <SendTokenDialog params={{}} />,
    async () => act(async () => (type(field("Recipient Address"), "0x12"), type(field("Amount"), "5"))),
    ["Invalid address", "Insufficient balance"],
  ],
  [
    "the developer request sent empty",
    () => <DeveloperRequestDialog />,
    async () => click(button("Submit")),
    ["Organization name is required", "Please select your country"],
  ],
  [
    "the sign-in sent empty",
    () => <AuthDialog params={{}} />,
    async () => click(button("Sign in")),
    ["Invalid email address", "Password must be at least 8 characters"],
  ],
  [
    "a new game's form sent without a title or a platform",
    () => <GameForm onSaved={() => {}} onCancel={() => {}} />,
    async () => click(button("Create Listing")),
    ["Required", "At least one platform must be selected"],
  ],
  [
    "a live game's settings when saving fails",
    () => (
      <BackendProvider client={failingMutations("The price is not valid")}>
        <LiveSettings game={game} />
      </BackendProvider>
    ),
    async () => click(button("Save Changes")),
    ["The price is not valid"],
  ],
  [
    "an API token the backend refuses to create",
    refused("Too many tokens", <ApiTokensPage />, { "apiTokens.listApiTokens": [] }),
    async () => click(button("Create token")),
    ["Too many tokens"],
  ],
  [
    "an API token the backend refuses to revoke",
    refused("The token is in use", <ApiTokensPage />, { "apiTokens.listApiTokens": [token] }),
    async () => click(button("Revoke")),
    ["The token is in use"],
  ],
  [
    "a game's wishlist heart when the backend refuses the change",
    refused("The wishlist is full", <GameCard game={pong} />, { "wishlists.listMyWishlistIds": [] }),
    async () => click(document.querySelector('[aria-label="Add to wishlist"]')),
    ["The wishlist is full"],
  ],
  [
    "a game removed from the wishlist when the backend refuses",
    refused("The wishlist cannot change now", <WishlistPage />, { "wishlists.listMyWishlist": [pong] }),
    async () => click(button("Remove")),
    ["The wishlist cannot change now"],
  ],
  [
    "the chain badge's details with the node's last error",
    () => <StatusBadges />,
    async () => click(document.querySelector('[aria-controls="badge-card-chain"]')),
    ["The node library could not be loaded"],
  ],
];

describe("an error text", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    // A laid-out page: the dialogs' focus handling skips elements without boxes, and jsdom lays out none.
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    vi.stubGlobal("fetch", () => Promise.reject(new Error("nothing answers here")));
    Object.assign(globalThis, {
      __TAURI_INTERNALS__: { invoke: async (cmd: string) => desktop[cmd], transformCallback: () => 1 },
    });
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");
  });
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete (globalThis as { __TAURI_INTERNALS__?: unknown }).__TAURI_INTERNALS__;
  });

  it.each(CASES)("of %s is an alert", async (_, view, meet, errors) => {
    await render(<MemoryRouter>{view()}</MemoryRouter>, { "developers.getMyDeveloperRequest": null });
    await settle();
    if (meet) {
      for (const e of errors) expect(alerts()).not.toContain(e);
      await meet();
      await settle();
    }
    expect(alerts()).toEqual(expect.arrayContaining(errors));
  });

  it("is told only for a failure: a live game's saved settings are no alert", async () => {
    await render(<LiveSettings game={game} />);
    await click(button("Save Changes"));
    expect(document.body.textContent).toContain("Changes saved successfully.");
    expect(alerts()).toEqual([]);
  });
});
