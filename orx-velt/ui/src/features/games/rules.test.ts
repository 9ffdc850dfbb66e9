// Tests of a game's release and price rules and of its action.
import { describe, expect, it } from "vitest";
import { deriveAction, installSource, isComingSoon, priceLine, rowOwns, type ActionInputs, type GameSummary, type PlayableInfo } from "./rules";

const now = new Date("2026-06-15T12:00:00Z");
const g = (over: Partial<GameSummary> = {}): GameSummary => ({ _id: "g1", slug: "g", title: "G", price: 1999, platforms: { windows: true }, ...over });

describe("release and price rules", () => {
  it.each([
    [{ releaseDate: "2026-06-16" }, true],
    [{ releaseDate: "2026-06-16", earlyAccess: true }, false],
    [{ releaseStatus: "released", releaseDate: "2030-01-01" }, false],
    [{ releaseStatus: "upcoming" }, true],
    [{ releaseDate: "2026-06-15" }, false],
  ])("coming soon %o", (o, cs) => expect(isComingSoon(g(o), now)).toBe(cs));
  it.each([
    [{ price: 1999, originalPrice: 3999 }, { kind: "sale", discount: 50, original: 3999, price: 1999 }],
    [{ price: 0 }, { kind: "free" }],
    [{ price: 500, originalPrice: 500 }, { kind: "price", price: 500 }],
    [{ releaseStatus: "upcoming", price: 0 }, { kind: "comingSoon" }],
  ])("price line %o", (o, line) => expect(priceLine(g(o), now)).toEqual(line));
});

const build = { version: "2", fileSize: 1, installSize: 1, sha256: "x", launchPath: "a.exe", distribution: { kind: "hosted" as const, storageKey: "b/k.zip" } };
const base: ActionInputs = { desktop: true, supported: true, ownershipLoading: false, ownedHere: true, refunded: false, playable: undefined };
describe("game action", () => {
  it.each<[Partial<ActionInputs>, Partial<GameSummary>, string]>([
    [{ ownershipLoading: true }, {}, "loading"],
    [{ supported: false }, {}, "unsupportedPlatform"],
    [{ ownedHere: false }, {}, "buy"],
    [{ ownedHere: false }, { price: 0 }, "get"],
    [{ ownedHere: false }, { releaseStatus: "upcoming" }, "comingSoon"],
    [{ desktop: false, supported: false }, {}, "owned"],
    [{}, {}, "loading"],
    [{ playable: { build: null, install: null } }, {}, "unsupportedPlatform"],
    [{ playable: { build, install: null } }, {}, "install"],
    [{ playable: { build, install: { installed: true, installedVersion: "2" } } }, {}, "install"],
    [{ playable: { build, install: { installed: true, installedVersion: "1", launchCommand: "a" } } }, {}, "update"],
    [{ playable: { build, install: { installed: true, installedVersion: "2", launchCommand: "a" } } as PlayableInfo }, {}, "play"],
  ])("%o %o -> %s", (i, o, kind) => expect(deriveAction(g(o), { ...base, ...i }, now).kind).toBe(kind));
  it("null platform rows own both desktop platforms", () => {
    expect(rowOwns([{ platform: null }], "windows")).toBe(true);
    expect(rowOwns([{ platform: null }], "macos")).toBe(true);
    expect(rowOwns([{ platform: "macos" }], "windows")).toBe(false);
  });
  it.each([
    [{ kind: "hosted", storageKey: "b/k.zip" }, { kind: "archive", url: "https://a/b/k.zip" }],
    [{ kind: "external", downloadUrl: "https://x/y" }, { kind: "archive", url: "https://x/y" }],
    [{ kind: "manifest", manifestHash: "ab" }, { kind: "manifest", manifestUrl: "https://a/builds/blobs/ab" }],
  ])("install source %o", (d, s) => expect(installSource({ ...build, distribution: d as never }, "https://a")).toEqual(s));
});
