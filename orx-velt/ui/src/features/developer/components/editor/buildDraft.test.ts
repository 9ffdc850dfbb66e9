// Tests of the new-build form's state: a picked file, its upload, the archive
// read and the typed fields.
import { describe, expect, it } from "vitest";
import { buildDraftReducer, emptyBuildDraft, type BuildDraft, type BuildDraftAction } from "./buildDraft";
import { namedKeyReducer, namedKeyStart } from "./fields";

const run = (actions: BuildDraftAction[], from: BuildDraft = emptyBuildDraft()) => actions.reduce(buildDraftReducer, from);
const file = (name: string, size: number) => ({ name, size }) as File;

describe("new build form", () => {
  it("a new file drops the previous upload and checksum and takes the file's size", () => {
    const before = run([{ type: "picked", file: file("a.zip", 10), android: false }, { type: "uploaded", storageKey: "k1" }, { type: "hashed", sha: "ab" }, { type: "set", field: "launch", value: "bin\\A.exe" }]);
    expect(before).toMatchObject({ storageKey: "k1", sha: "ab", pct: 100, size: "10" });
    const after = run([{ type: "picked", file: file("b.zip", 20), android: false }], before);
    expect(after).toMatchObject({ storageKey: null, sha: "", pct: 0, size: "20", launch: "bin\\A.exe", err: null });
  });

  it("an APK is its own launch path", () => {
    expect(run([{ type: "set", field: "launch", value: "x" }, { type: "picked", file: file("game.apk", 5), android: true }]).launch).toBe("game.apk");
  });

  it("a failed upload clears the progress and says why", () => {
    expect(run([{ type: "picked", file: file("a.zip", 1), android: false }, { type: "progress", pct: 40 }, { type: "uploadFailed", err: "Upload failed" }])).toMatchObject({ pct: null, err: "Upload failed", storageKey: null });
  });

  it("the archive's install size and first launch candidate fill only what is empty", () => {
    const cases: { launch: string; installSize: number; candidates: string[]; want: Partial<BuildDraft> }[] = [
      { launch: "", installSize: 300, candidates: ["Game.exe", "Tool.exe"], want: { launch: "Game.exe", install: "300", autoInstall: true } },
      { launch: "Mine.exe", installSize: 300, candidates: ["Game.exe"], want: { launch: "Mine.exe", install: "300", autoInstall: true } },
      { launch: "", installSize: 0, candidates: [], want: { launch: "", install: "", autoInstall: false, candidates: [] } },
    ];
    for (const c of cases) {
      const s = run([{ type: "set", field: "launch", value: c.launch }, { type: "archive", installSize: c.installSize, candidates: c.candidates }]);
      expect(s).toMatchObject(c.want);
    }
  });

  it("a typed install size is no longer the detected one", () => {
    const s = run([{ type: "archive", installSize: 300, candidates: [] }, { type: "install", value: "500" }]);
    expect(s).toMatchObject({ install: "500", autoInstall: false });
  });

  it("the kind is hosted or external, nothing else", () => {
    expect(run([{ type: "set", field: "kind", value: "external" }]).kind).toBe("external");
    expect(run([{ type: "set", field: "kind", value: "external" }, { type: "set", field: "kind", value: "bogus" }]).kind).toBe("hosted");
  });
});

describe("name and key of an achievement or add-on", () => {
  it("the key follows the name until it is typed", () => {
    let s = namedKeyStart("", "");
    s = namedKeyReducer(s, { type: "name", value: "First Blood!" });
    expect(s.key).toBe("first_blood");
    s = namedKeyReducer(s, { type: "key", value: "fb" });
    s = namedKeyReducer(s, { type: "name", value: "Second" });
    expect(s).toEqual({ name: "Second", key: "fb", keyEdited: true });
  });

  it("a given key is kept when the name changes", () => {
    expect(namedKeyReducer(namedKeyStart("Old", "old_key"), { type: "name", value: "New" }).key).toBe("old_key");
  });
});
