// @vitest-environment jsdom
// Reading the backend's answers through their shapes: what is kept, what is
// left out or read as none, and what is told; and the refusal lookup of a
// view, which finds no refusal where none is kept or no place is named.
import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { answerOf, bool, id, list, listOf, nullable, num, oneOf, opt, pageOf, record, text } from "./answers";
import { useRefusal } from "./react";
import { cleanup, render, settle } from "../testing/render";

interface Item { _id: string; title: string; count?: number; tags: string[]; kind?: "a" | "b"; owner?: { name: string }; note: string | null; on?: boolean }
const Item = record<Item>({ _id: id, title: text, count: opt(num), tags: list(text), kind: opt(oneOf("a", "b")), owner: opt(record({ name: text })), note: nullable(text), on: opt(bool) });
const good = { _id: "i1", title: "One", count: 2, tags: ["x"], kind: "a", owner: { name: "Ann" }, note: null, on: true };

const tells = (warn: ReturnType<typeof vi.spyOn>) => warn.mock.calls.map((c) => String(c[0]));

describe("reading answers through their shapes", () => {
  afterEach(() => vi.restoreAllMocks());

  it("keeps a record of its shape with the fields it names, and no others", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(answerOf({ ...good, extra: { deep: 1 } }, "t.keep", Item)).toEqual(good);
    expect(warn).not.toHaveBeenCalled();
  });

  // [what is wrong, the item, what is told]
  it.each<[string, unknown, string]>([
    ["null", null, "an item left out (null where a record was expected)"],
    ["a number", 7, "an item left out (a number where a record was expected)"],
    ["a list", [good], "an item left out (a list where a record was expected)"],
    ["an empty record", {}, "an item left out (without `_id`)"],
    ["a record without its id", { ...good, _id: undefined }, "an item left out (without `_id`)"],
    ["a record whose id is empty", { ...good, _id: "" }, "an item left out (`_id`: a text where an id was expected)"],
    ["a record whose title is a record", { ...good, title: { text: "One" } }, "an item left out (`title`: an object where a text was expected)"],
  ])("leaves out a list item that is %s, keeps the others and tells it once", (what, bad, told) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const at = `t.list ${what}`;
    const read = listOf([bad, good, bad], at, Item);
    expect(read).toEqual([good]);
    expect(tells(warn)).toEqual([`[backend] ${at}: ${told}`]);
  });

  it("reads optional fields of another kind as absent, a nested list's bad items as left out, null as null", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const read = answerOf({ ...good, count: "2", kind: "c", on: "yes", tags: ["x", 3, null, "y"], owner: {}, note: undefined }, "t.fields", Item);
    expect(read).toEqual({ _id: "i1", title: "One", tags: ["x", "y"], note: null });
    expect(tells(warn).sort()).toEqual([
      "[backend] t.fields.count: read as absent (a text where a number was expected)",
      "[backend] t.fields.kind: read as absent (a text where \"a\" or \"b\" was expected)",
      "[backend] t.fields.on: read as absent (a text where a boolean was expected)",
      "[backend] t.fields.owner: read as absent (without `name`)",
      "[backend] t.fields.tags: an item left out (a number where a text was expected)",
      "[backend] t.fields.tags: an item left out (null where a text was expected)",
    ]);
  });

  it.each<[string, unknown]>([
    ["an empty record", {}],
    ["a number", 3],
    ["a text", "one"],
    ["a list", [good]],
    ["a record of another kind", { ...good, _id: 5 }],
  ])("reads an object answer that is %s as none, and tells it once", (what, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const at = `t.object ${what}`;
    expect(answerOf(answer, at, Item)).toBeNull();
    expect(answerOf(answer, at, Item)).toBeNull();
    expect(tells(warn)).toHaveLength(1);
    expect(tells(warn)[0]).toMatch(new RegExp(`^\\[backend\\] ${at}: read as none \\(`));
  });

  it("reads null as none without telling it, a list or page of another shape as an empty one", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(answerOf(null, "t.none", Item)).toBeNull();
    expect(listOf(null, "t.none", Item)).toEqual([]);
    expect(pageOf(null, "t.none", Item)).toEqual({ page: [], continueCursor: "", isDone: true });
    expect(warn).not.toHaveBeenCalled();
    expect(listOf({ items: [good] }, "t.other", Item)).toEqual([]);
    expect(pageOf([good], "t.other", Item)).toEqual({ page: [], continueCursor: "", isDone: true });
    expect(pageOf({ page: [null, good], continueCursor: "2", isDone: false }, "t.page", Item)).toEqual({ page: [good], continueCursor: "2", isDone: false });
    expect(tells(warn)).toEqual([
      "[backend] t.other: an object where a list was expected; read as none",
      "[backend] t.other: a list where a page was expected; read as none",
      "[backend] t.page: an item left out (null where a record was expected)",
    ]);
  });
});

/** A view that keys refusals by its items' ids, as the lists do, and one action of its own. */
function Rows({ ids }: { ids: (string | undefined)[] }) {
  const refusal = useRefusal();
  const [, setRuns] = useState(0);
  const refuse = (at: string) => void refusal.run(at, () => Promise.reject(new Error(`refused ${at}`)), "x").then(() => setRuns((n) => n + 1));
  return (
    <div>
      {ids.map((i, k) => (
        <p key={k}>
          <button onClick={() => i && refuse(i)}>{i ?? "no id"}</button>
          <span data-testid="told">{refusal.failure(i)}</span>
        </p>
      ))}
    </div>
  );
}

describe("a view's refusal lookup", () => {
  afterEach(cleanup);

  it("finds none before anything failed, none for no place, and the text only at its place", async () => {
    const host = await render(<Rows ids={["a", undefined, "b"]} />);
    const told = () => [...host.querySelectorAll('[data-testid="told"]')].map((e) => e.textContent);
    expect(told()).toEqual(["", "", ""]);
    await act(async () => host.querySelector("button")!.click());
    await settle();
    expect(told()).toEqual(["refused a", "", ""]);
  });
});
