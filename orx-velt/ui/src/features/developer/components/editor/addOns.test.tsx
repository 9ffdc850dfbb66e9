// @vitest-environment jsdom
// The game editor's add-on editor as a developer meets it on a listed
// add-on: the list gives no add-on's description, so an edit that leaves the
// field empty keeps the stored one, and one that types it saves it.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, settle } from "../../../../shared/testing/render";
import type { EditorGame } from "./common";
import { AddOns } from "./addOns";

const game = { _id: "g1", title: "Pong", slug: "pong", status: "approved", builds: [] } as unknown as EditorGame;
const listed = { _id: "d1", title: "Pong Plus", key: "pong_plus", status: "draft", consumable: false, price: 299, shortDescription: "More pong." };

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
const press = async (text: string) => {
  await act(async () => void button(text).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
  await settle();
};

describe("an add-on's edit", () => {
  afterEach(cleanup);

  it.each<[string, string, Record<string, unknown>]>([
    ["left empty keeps the stored description", "", {}],
    ["typed saves it", "The long story.", { description: "The long story." }],
  ])("with the description %s", async (_, typed, description) => {
    const sent: [string, unknown][] = [];
    await render(<AddOns game={game} />, { "dlc.listForGame": [listed] }, { mutation: (name, args) => void sent.push([name, args]) });
    await press("Edit");
    if (typed) {
      const field = document.querySelector<HTMLTextAreaElement>('[aria-label="Add-on description"]')!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, typed);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    }
    await press("Save");
    expect(sent).toEqual([
      ["dlc.updateDlc", { dlcId: "d1", key: "pong_plus", title: "Pong Plus", shortDescription: "More pong.", price: 299, ormixPrice: undefined, consumable: false, ...description }],
    ]);
  });
});
