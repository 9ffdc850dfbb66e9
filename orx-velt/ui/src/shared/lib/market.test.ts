// Tests of the marketplace's bid steps and figures.
import { describe, expect, it } from "vitest";
import { abbreviateCount, bidAccepted, bidStep, fromBaseUnits, highestBidding, pageCount, parsePriceInput, relativeWithSuffix, stepDown, stepUp } from "./market";
import { pageItems } from "./format";

describe("bid steps", () => {
  it.each([
    [0, 1], [99, 1], [100, 10], [999, 10], [1000, 100], [54321, 1000], [1e8, 1e7], [5e10, 1e9], [1e11, 1e11], [5e13, 1e11],
  ])("step of %d is %d", (v, s) => expect(bidStep(v)).toBe(s));
  it.each([
    [150, 160, 140], [99, 100, 98], [155, 160, 150], [0, 1, 0], [1000, 1100, 900], [1, 2, 0],
  ])("%d steps up to %d and down to %d", (v, up, down) => {
    expect(stepUp(v)).toBe(up);
    expect(stepDown(v)).toBe(down);
  });
  it.each([
    ["12.5", 125, false], ["1.2.3", 12, false], ["-5", 0, false], ["abc", 0, false], ["100000001", 100000000, true], ["", 0, false],
  ])("input %s gives %d", (t, v, capped) => expect(parsePriceInput(t)).toEqual({ value: v, capped }));
  it("a bid must beat the highest bid and the starting bid", () => {
    expect(bidAccepted(100, 100, 50)).toBe(false);
    expect(bidAccepted(101, 100, 50)).toBe(true);
    expect(bidAccepted(50, 0, 50)).toBe(false);
  });
  it("the highest bid compares prices as big integers", () => {
    const b = [{ price: "900000000000000000001" }, { price: "99999999999999999999" }, { price: "x" }];
    expect(highestBidding(b)).toBe(b[0]);
    expect(highestBidding([])).toBeUndefined();
  });
});

describe("marketplace figures", () => {
  it.each([
    ["1500000000000000000", 1.5], ["0", 0], [null, 0], ["garbage", 0], ["125000000000000000000", 125],
  ])("base units %s", (v, n) => expect(fromBaseUnits(v as string | null)).toBe(n));
  it.each([[999, "999"], [1000, "1k"], [1500, "1.5k"], [2_000_000, "2M"], [1_250_000, "1.3M"]])("members %d", (n, s) => expect(abbreviateCount(n)).toBe(s));
  it.each([[0, 1], [12, 1], [13, 2], [96, 8]])("%d auctions make %d pages", (n, p) => expect(pageCount(n, 12)).toBe(p));
  it("8 pages at page 5 and 7 pages", () => {
    expect(pageItems(8, 5)).toEqual([1, "…", 4, 5, 6, "…", 8]);
    expect(pageItems(7, 4)).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });
  it("relative times carry a suffix", () => {
    const now = 1_700_000_000_000;
    expect(relativeWithSuffix(now + 3 * 86_400_000, now)).toBe("in 3 days");
    expect(relativeWithSuffix(now - 2 * 3_600_000, now)).toBe("2 hours ago");
  });
});
