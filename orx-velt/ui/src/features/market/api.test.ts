// Tests of the marketplace's REST paths: an identifier taken from the page's
// address stays one path segment.
import { describe, expect, it } from "vitest";
import { marketPaths } from "./api";

describe("marketplace paths", () => {
  it("keep plain identifiers as they are", () => {
    expect(marketPaths.auction("42")).toBe("/v2/auctions/progressing/42");
    expect(marketPaths.nftDetail("0xAbC", "7")).toBe("/v2/nfts/detail/0xAbC/7");
    expect(marketPaths.landNft("c-1", "9")).toBe("/v2/land/collections/c-1/9");
  });

  it("never let an identifier reach another path or add a query", () => {
    const hostile = ["1/../../admin", "0x1?limit=100000", "a#b", "..", ".", "%2E%2E"];
    const paths: [(id: string) => string, string, number][] = [
      [marketPaths.auction, "/v2/auctions/progressing/", 1],
      [marketPaths.ownedNfts, "/v2/nfts/owned/", 1],
      [marketPaths.tradeHistory, "/v2/auctions/history/", 1],
      [(id) => marketPaths.nftHistory(id, id), "/v2/nfts/history/", 2],
    ];
    for (const [path, prefix, segments] of paths)
      for (const id of hostile) {
        const u = new URL("https://market.test" + path(id));
        expect(u.pathname.startsWith(prefix), `${id} -> ${u.pathname}`).toBe(true);
        expect(u.pathname.slice(prefix.length).split("/").length, id).toBe(segments);
        expect(u.search + u.hash, id).toBe("");
      }
  });
});
