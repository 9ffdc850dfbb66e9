// Tests of the formatters and parsers, the session cookie domain and the
// node state names.
import { describe, expect, it } from "vitest";
import { ageInYears, daysInMonth, formatLastPlayed, formatPlayTime, formatPrice, formatSize, nodeStateName, pageItems, parsePriceToCents, progressWidth, ratingAge, ratingClass, slugify } from "./format";
import { cookieDomain, parentDomains, readCookieToken } from "../../features/auth/cookie";

describe("formatters", () => {
  it.each([
    [0, "0 B"], [-5, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1.5 * 1024 ** 3, "1.5 GB"], [3 * 1024 ** 5, "3072.0 TB"],
  ])("size %d -> %s", (n, s) => expect(formatSize(n)).toBe(s));
  it.each([[0, "Free"], [1499, "$14.99"], [5, "$0.05"]])("price %d -> %s", (c, s) => expect(formatPrice(c)).toBe(s));
  it.each([
    [59, "0 min"], [60, "1 min"], [3599, "59 min"], [3600, "1.0 hrs"], [5400, "1.5 hrs"], [36000, "10 hrs"], [37800, "11 hrs"],
  ])("play time %d -> %s", (s, t) => expect(formatPlayTime(s)).toBe(t));
  it.each([
    [0, "Today"], [1, "Yesterday"], [3, "3 days ago"], [14, "2w ago"],
  ])("last played %d days ago", (d, t) => expect(formatLastPlayed(Date.now() - d * 86_400_000 - 1000)).toBe(t));
  it.each([[-1, "0%"], [0.456, "46%"], [2, "100%"]])("progress %d", (p, w) => expect(progressWidth(p)).toBe(w));
});

describe("parsing", () => {
  it.each([
    ["My Game: Part 2!", "my-game-part-2"], ["  Café  Déjà ", "cafe-deja"], ["---", ""],
  ])("slug %s", (t, s) => expect(slugify(t)).toBe(s));
  it.each([
    ["$14.99", 1499], ["14.9", 1490], ["3", 300], ["$1,000.00", 100000], ["abc", null], ["1.999", null],
  ])("price %s", (t, c) => expect(parsePriceToCents(t)).toBe(c));
  it.each([
    ["Mature 17+", "18", 18], ["PEGI 16", "16", 16], ["E10+", "7", 7], ["", "NR", 0], ["Teen", "12", 12],
    ["Everyone", "3", 3], ["Adults Only", "18", 18], ["USK 12", "12", 12], ["Unrated", "NR", 0],
  ])("rating %s", (t, c, age) => {
    expect(ratingClass(t)).toBe(c);
    expect(ratingAge(ratingClass(t))).toBe(age);
  });
  it("age gate counts whole years", () => {
    const today = new Date(2026, 5, 15);
    expect(ageInYears({ year: 2008, month: 6, day: 15 }, today)).toBe(18);
    expect(ageInYears({ year: 2008, month: 6, day: 16 }, today)).toBe(17);
    expect(daysInMonth(2024, 2)).toBe(29);
    expect(daysInMonth(2025, 2)).toBe(28);
  });
  it.each([
    [8, 5, [1, "…", 4, 5, 6, "…", 8]], [8, 1, [1, 2, "…", 8]], [8, 8, [1, "…", 7, 8]], [5, 3, [1, 2, 3, 4, 5]],
  ])("pagination of %d pages at %d", (n, p, out) => expect(pageItems(n, p)).toEqual(out));
});

describe("session cookie domain", () => {
  it.each([
    ["example.com", null], ["app.example.com", ".example.com"], ["a.b.example.co.uk", ".b.example.co.uk"],
    ["localhost", null], ["127.0.0.1", null], ["intranet", null],
  ])("%s", (h, d) => expect(cookieDomain(h)).toBe(d));
  it("clears every parent level", () => {
    expect(parentDomains("a.b.example.com")).toEqual([".b.example.com", ".example.com"]);
    expect(parentDomains("127.0.0.1")).toEqual([]);
  });
  it("reads only the exact cookie name", () => {
    expect(readCookieToken("xsessionToken=a; sessionToken=b%20c")).toBe("b c");
    expect(readCookieToken("other=1")).toBeNull();
  });
});

describe("node state names", () => {
  // The words of the node's status texts ("INSYNC", "STABLE", "NOT READY"), which the badge shows: one name for one state.
  it.each([
    [-1, "NOT READY, no game chain"], [0, "NOT READY"], [1, "INSYNC"], [2, "STABLE"], [3, "STABLE, host account open"],
    ["1", "INSYNC"], ["-1", "NOT READY, no game chain"], [4, "NOT READY"], [-2, "NOT READY"], [1.5, "NOT READY"], ["", "Unknown"], [undefined, "Unknown"], [null, "Unknown"], ["x", "Unknown"],
  ])("state %j is %s", (state, name) => expect(nodeStateName(state)).toBe(name));
});
