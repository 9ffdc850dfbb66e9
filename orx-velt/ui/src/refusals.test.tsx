// @vitest-environment jsdom
// The actions of the UI that the backend can refuse, as a user meets a
// refusal: each action is taken the way a user takes it with a backend that
// refuses every mutation and action, and the backend's message appears as an
// alert (role "alert", announced as it appears) beside the action, not
// elsewhere on the page.
import { act, type ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SpotList } from "./features/admin/components/common";
import { AdminCatalogue } from "./features/admin/screens/AdminCatalogue";
import { AdminDevelopers } from "./features/admin/screens/AdminDevelopers";
import { Achievements } from "./features/developer/components/editor/achievements";
import { AddOns } from "./features/developer/components/editor/addOns";
import { BuildBlock } from "./features/developer/components/editor/builds";
import type { EditorGame } from "./features/developer/components/editor/common";
import { ImageSlot, MediaGallery } from "./features/developer/components/editor/media";
import type { BackendClient } from "./shared/backend/client";
import { BackendProvider } from "./shared/backend/react";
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
const lastPage = (page: unknown[]) => ({ page, continueCursor: "", isDone: true });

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
];

describe("a refused action", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
  });
  afterEach(async () => {
    await cleanup();
    vi.restoreAllMocks();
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

});
