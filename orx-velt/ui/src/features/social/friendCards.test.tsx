// @vitest-environment jsdom
// The cards of another user (the search result's card in the Messages panel
// and the author card) as a user meets them over a request: the friend
// actions answer nothing, so the request's id comes from the backend's
// answer, read again after the action, and cancelling names that request.
import { act, useState, type ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { useAuthStore } from "../auth/store";
import { cleanup, render, type Answers } from "../../shared/testing/render";
import { AddFriendsTab } from "./components/panel/friends";
import type { Sub } from "./components/panelParts";
import { AuthorInfoDialog } from "./dialogs/AuthorInfoDialog";

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;
const click = async (text: string) => {
  const b = button(text);
  expect(b, `a button "${text}"`).not.toBeNull();
  await act(async () => void b!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
};

/** The backend: one user, Sol, whose relationship the friend actions change. */
function backend() {
  let rel: { status: string; friendshipId?: string } = { status: "none" };
  const sent: [string, unknown][] = [];
  const answers: Answers = {
    "friends.searchUsers": () => [{ _id: "ps", nickname: "Sol", identifier: "sol", relationship: rel }],
    "users.getAuthorInfo": () => ({ nickname: "Sol", identifier: "sol", isOwner: false, relationship: rel }),
  };
  const mutation = (name: string, args: unknown) => {
    sent.push([name, args]);
    if (name === "friends.sendRequest") rel = { status: "pending_sent", friendshipId: "fs9" };
    if (name === "friends.cancelRequest") rel = { status: "none" };
    return null;
  };
  return { answers, mutation, sent };
}

/** The Messages panel's Add Friends tab with its own sub-page. */
function SearchTab() {
  const [sub, setSub] = useState<Sub>({ k: "list" });
  return <AddFriendsTab sub={sub} setSub={setSub} />;
}

// [the card, how it opens, its request button, its cancel button]
const CARDS: [string, () => ReactNode, () => Promise<void>, string, string][] = [
  [
    "the search result's card",
    () => <SearchTab />,
    async () => {
      const box = document.querySelector<HTMLInputElement>('[aria-label="Search users"]')!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, "so");
        box.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(() => new Promise((r) => setTimeout(r, 450))); // the search waits 400 ms after the last key
      await click("S Sol @sol"); // the avatar's letter, the name and the handle
    },
    "Add Friend",
    "Cancel Request",
  ],
  ["the author card", () => <AuthorInfoDialog params={{ userId: "ps" }} />, async () => {}, "Add Friend", "Cancel Request"],
];

describe("a friend request from a user's card", () => {
  afterEach(async () => {
    await cleanup();
    useAuthStore.getState().reset();
  });

  it.each(CARDS)("%s cancels the request the backend made", async (_, view, open, request, cancel) => {
    useAuthStore.getState().setUser({ uid: "u1", email: "a@b.c", nickname: "Ann", convexId: "p1" }, "token");
    const b = backend();
    await render(<MemoryRouter>{view()}</MemoryRouter>, b.answers, { mutation: b.mutation });
    await open();
    await click(request);
    await click(cancel);
    expect(b.sent).toEqual([
      ["friends.sendRequest", { recipientId: "ps" }],
      ["friends.cancelRequest", { friendshipId: "fs9" }],
    ]);
    expect(button(request)).not.toBeNull();
  });
});
