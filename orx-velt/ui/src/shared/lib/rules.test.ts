// Tests of the UI's rules of the account pages, uploads, chat, community,
// the developer portal, the game editor and the information pages.
import { describe, expect, it } from "vitest";
import {
  acceptGalleryFiles, applyMention, attachmentKind, missingBuildItems, availablePoints, buildRule, checkUpload, collectMentions, cutMessage, daySeparator, dmAttachmentRule, dollarsToCents, firstLink, gameImageRule, groupReactions,
  keyFromName, mentionMatches, mentionParts, mentionQuery, MB, nicknameUnlocksAt, NICKNAME_LOCK_MS, pointsAmount, positiveInt, postMediaRule, postTime, presenceAfterBlur, profileImageRule,
  profileSchema, reactionOp, shortTime, showRemaining, sortAllowed, throttle, titleSlug, unreadBadge, WAITLIST_EMAIL, wholeBytes,
} from "./rules";
import { formatLastPlayed, formatPlayTime } from "./format";
import { defaultsFor, gamePayload } from "../../features/developer/components/gameForm";

const DAY = 86_400_000;

describe("account pages", () => {
  it.each([[13, true], [14, false], [20, false]])("a nickname changed %d days ago is locked: %s", (d, locked) => {
    const now = Date.UTC(2026, 5, 15);
    expect(nicknameUnlocksAt(now - d * DAY, now) !== null).toBe(locked);
    expect(nicknameUnlocksAt(undefined, now)).toBeNull();
  });
  it("the unlock day is 14 days after the change", () => expect(nicknameUnlocksAt(1000, 1000)).toBe(1000 + NICKNAME_LOCK_MS));
  const base = { nickname: "Ann", bio: "", location: "", website: "", languagePreference: "" };
  it.each([
    [{}, true, ""], [{ website: "ftp://x.org" }, false, "Must be a valid URL (https://…)"], [{ website: "https://x" }, true, ""], [{ website: "http://" }, false, "Must be a valid URL (https://…)"],
    [{ nickname: "" }, false, "Name is required"], [{ nickname: "x".repeat(33) }, false, "Max 32 characters"], [{ bio: "b".repeat(281) }, false, "Max 280 characters"],
    [{ location: "l".repeat(81) }, false, "Max 80 characters"], [{ languagePreference: "l".repeat(41) }, false, "Max 40 characters"],
  ])("profile %o valid %s", (patch, ok, msg) => {
    const r = profileSchema.safeParse({ ...base, ...patch });
    expect(r.success).toBe(ok);
    if (!r.success) expect(r.error.issues[0].message).toBe(msg);
  });
  it.each([
    [{ totalZtEarned: 500, totalZtRedeemed: "120" }, 380], [{ totalZtEarned: "abc", totalZtRedeemed: 5 }, -5], [{}, 0], [null, null],
  ])("points balance %o", (b, n) => expect(availablePoints(b as never)).toBe(n));
  it.each([["earned", "+5P"], ["rewarded", "+5P"], ["charged", "+5P"], ["used", "-5P"], ["deducted", "-5P"], ["other", "5"]])("points %s", (t, s) => expect(pointsAmount(t, 5)).toBe(s));
  it.each([["3", 3], [null, 1], ["x", 1], ["0", 1], ["-2", 1]])("page parameter %s", (v, n) => expect(positiveInt(v, 1)).toBe(n));
  it.each([[3600, "1.0 hrs"], [36000, "10 hrs"], [59, "0 min"]])("playtime %d", (s, t) => expect(formatPlayTime(s)).toBe(t));
  it("a purchase 8 days old shows 1w ago", () => expect(formatLastPlayed(Date.now() - 8 * DAY)).toBe("1w ago"));
});

describe("uploads are checked by type and size", () => {
  const f = (name: string, type: string, size: number) => ({ name, type, size });
  it.each([
    [f("a.png", "image/png", MB), profileImageRule, null],
    [f("a.svg", "image/svg+xml", 10), profileImageRule, '"a.svg" is not a supported file type.'],
    [f("a.png", "image/png", 11 * MB), profileImageRule, '"a.png" is larger than 10 MB.'],
    [f("big.jpg", "image/jpeg", 25 * MB), postMediaRule({ type: "image/jpeg" }), '"big.jpg" exceeds the 20 MB image limit.'],
    [f("clip.mp4", "video/mp4", 21 * MB), postMediaRule({ type: "video/mp4" }), '"clip.mp4" exceeds the 20 MB video/audio limit.'],
    [f("doc.html", "text/html", 10), dmAttachmentRule, '"doc.html" is not a supported file type.'],
    [f("t.gif", "image/gif", 10), gameImageRule, "Only JPEG, PNG or WEBP images are accepted."],
    [f("t.webp", "image/webp", 10), gameImageRule, null],
    [f("game.zip", "application/zip", 10), buildRule("windows"), null],
    [f("game.exe", "application/x-msdownload", 10), buildRule("windows"), '"game.exe" is not a .zip, .gz, .tar, .7z or .dmg file.'],
    [f("app.apk", "", 10), buildRule("android"), null],
  ])("%o", (file, rule, err) => expect(checkUpload(file, rule)).toBe(err));
});

describe("chat", () => {
  it("a 2,001-character paste is cut; the counter shows past 1,600", () => {
    expect(cutMessage("x".repeat(2001))).toHaveLength(2000);
    expect(showRemaining("x".repeat(1600))).toBe(false);
    expect(showRemaining("x".repeat(1601))).toBe(true);
  });
  it.each([["video/mp4", "video"], ["image/gif", "gif"], ["image/png", "image"]])("kind of %s", (m, k) => expect(attachmentKind(m)).toBe(k));
  it.each([[0, null], [undefined, null], [5, "5"], [99, "99"], [100, "99+"]])("unread %s", (n, s) => expect(unreadBadge(n)).toBe(s));
  it("reacting twice with the same emoji removes it", () => {
    const r = [{ emoji: "👍", profileId: "me" }, { emoji: "👍", profileId: "you" }];
    expect(reactionOp(r, "👍", "me")).toBe("remove");
    expect(reactionOp(r, "🔥", "me")).toBe("add");
    expect(groupReactions(r, "me")).toEqual([{ emoji: "👍", count: 2, mine: true }]);
  });
  it.each([[299_000, "online"], [300_000, "away"]])("blur of %d ms", (ms, s) => expect(presenceAfterBlur(ms)).toBe(s));
  it("time labels", () => {
    const now = Date.UTC(2026, 5, 15, 12);
    expect(shortTime(now - 10_000, now)).toBe("just now");
    expect(shortTime(now - 5 * 60_000, now)).toBe("5m ago");
    expect(daySeparator(now, new Date(now))).toBe("Today");
    expect(daySeparator(now - DAY, new Date(now))).toBe("Yesterday");
  });
});

describe("community", () => {
  it.each([[30_000, "Just now"], [5 * 60_000, "5m"], [3 * 3_600_000, "3h"]])("post time %d", (d, s) => expect(postTime(1e12 - d, 1e12)).toBe(s));
  it("mentions: query, candidates, choice and the ones sent", () => {
    expect(mentionQuery("hi @an", 6)).toBe("an");
    expect(mentionQuery("hi an", 5)).toBeNull();
    const c = [{ nickname: "Anna", profileId: "p1" }, { nickname: "andy", profileId: "p2" }, { nickname: "Bob", profileId: "p3" }];
    expect(mentionMatches(c, "AN").map((x) => x.profileId)).toEqual(["p1", "p2"]);
    const r = applyMention("hi @an", 6, "Anna");
    expect(r).toEqual({ text: "hi @Anna ", cursor: 9 });
    const chosen = new Map([["Anna", "p1"], ["Bob", "p3"]]);
    expect(collectMentions("hi @Anna and @Bobby", chosen)).toEqual([{ profileId: "p1", nickname: "Anna" }]);
    expect(collectMentions("hi @andy", chosen)).toEqual([]); // typed by hand, not chosen
    expect(collectMentions("hi Anna", chosen)).toEqual([]); // removed from the text
  });
  it("mention highlighting prefers longer nicknames", () => {
    expect(mentionParts("@Ann and @Anna", ["Ann", "Anna"])).toEqual([{ text: "@Ann", mention: true }, { text: " and ", mention: false }, { text: "@Anna", mention: true }]);
  });
  it.each([["see https://www.example.com/x now", "https://www.example.com/x"], ["http://ab", null], ["none", null], ["<https://abcd.io>", "https://abcd.io"]])("link in %s", (t, l) => expect(firstLink(t)).toBe(l));
  it("liking twice within 2 seconds sends one request", () => {
    let t = 0;
    const gate = throttle(2000, () => t);
    expect(gate()).toBe(true);
    t = 1999;
    expect(gate()).toBe(false);
    t = 2000;
    expect(gate()).toBe(true);
  });
});

describe("developer portal", () => {
  it.each([["My Game: Part 2!", "my-game-part-2"], ["  Two  Spaces ", "two-spaces"], ["a--b", "a-b"]])("slug of %s", (t, s) => expect(titleSlug(t)).toBe(s));
  it.each([["$14.99", 1499], ["abc", 0], ["0", 0], ["-5", 500], ["1,000.5", 100050]])("price %s", (t, c) => expect(dollarsToCents(t)).toBe(c));
  it.each([["First Blood!", "first_blood"], ["  __Max--Level 99 ", "max_level_99"]])("key of %s", (n, k) => expect(keyFromName(n)).toBe(k));
  it.each([["1,024 bytes", 1024], ["", 0], ["abc", 0]])("bytes %s", (t, n) => expect(wholeBytes(t)).toBe(n));
  it("the payload drops empty optional fields and requirements without an OS or processor", () => {
    const v = defaultsFor();
    Object.assign(v, { title: " T ", slug: "t", shortDescription: "s", description: "d", developer: "dev", publisher: "pub", priceInput: "$14.99", ormixPriceInput: "-1" });
    v.platforms.windows = true;
    const p = gamePayload(v);
    expect(p.price).toBe(1499);
    expect(p.title).toBe("T");
    expect(p).not.toHaveProperty("ormixPrice");
    expect(p).not.toHaveProperty("languages");
    expect(p).not.toHaveProperty("copyright");
    expect(p.systemRequirements).toEqual({});
    v.sysReq.windows.minimum.os = "Windows 10";
    expect((gamePayload(v).systemRequirements as Record<string, unknown>).windows).toEqual({ minimum: { os: "Windows 10", processor: "", memory: "", graphics: "", storage: "" } });
  });
});

describe("game editor", () => {
  const img = (i: number) => ({ name: `s${i}.png`, type: "image/png", size: 1000 });
  it("the 21st gallery file is not added; wrong kinds are skipped", () => {
    expect(acceptGalleryFiles([img(1), img(2)], 19)).toEqual([img(1)]);
    expect(acceptGalleryFiles([img(1)], 20)).toEqual([]);
    expect(acceptGalleryFiles([{ name: "a.exe", type: "application/x-msdownload", size: 1 }, img(3)], 0)).toEqual([img(3)]);
  });
  const draft = { version: "1.0", launchPath: "bin/Game.exe", sha256: "ab", downloadSize: 10, kind: "hosted" as const, uploaded: true, downloadUrl: "", android: false };
  it.each([
    [{}, []],
    [{ sha256: "" }, ["SHA-256"]], // a build over 1 GiB gets no computed checksum
    [{ version: " ", launchPath: "", downloadSize: 0, uploaded: false }, ["version", "launch path", "download size", "uploaded file"]],
    [{ android: true, launchPath: "" }, []],
    [{ kind: "external", uploaded: false }, ["download URL"]],
  ])("missing items of %o", (patch, miss) => expect(missingBuildItems({ ...draft, ...patch } as typeof draft)).toEqual(miss));
});

describe("admin and information pages", () => {
  it.each([["", "all", false], ["", "approved", true], ["ab", "approved", false], ["a", "draft", true]])("sort with search %s and status %s", (s, st, ok) => expect(sortAllowed(s, st)).toBe(ok));
  it.each([["a@b", false], ["a@b.c", true], ["a b@c.d", false], ["@b.c", false]])("waitlist %s", (e, ok) => expect(WAITLIST_EMAIL.test(e)).toBe(ok));
});
