// Client of the marketplace REST API (an outside service). Every request is a
// GET carrying "Authorization: Bearer <token>"; the base address and the
// token are deployment settings. Screens keep a request counter and an abort
// signal, so superseded answers and answers after close are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { config } from "../../shared/config";

export interface MarketAnswer<T> {
  resultCode: number;
  message?: string;
  result: T;
}

export async function marketGet<T>(path: string, query: Record<string, string | number | undefined> = {}, signal?: AbortSignal): Promise<T> {
  const q = Object.entries(query).filter(([, v]) => v !== undefined && v !== "");
  const url = `${config.marketApiUrl}${path}${q.length ? "?" + new URLSearchParams(q.map(([k, v]) => [k, String(v)])).toString() : ""}`;
  const res = await fetch(url, { headers: { Authorization: `Bearer ${config.marketToken}` }, signal });
  if (!res.ok) throw new Error(`Request failed (${res.status})`);
  const body = (await res.json()) as MarketAnswer<T>;
  if (typeof body.resultCode === "number" && body.resultCode < 0) throw new Error(body.message || "Request failed");
  return body.result;
}

export interface MarketState<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  retry(): void;
}

/** One marketplace read bound to the screen's life; `path` null skips. */
export function useMarket<T>(path: string | null, query: Record<string, string | number | undefined> = {}, fetchFailure = "Failed to fetch NFTs"): MarketState<T> {
  const [state, setState] = useState<{ data: T | undefined; error: string | null; loading: boolean }>({ data: undefined, error: null, loading: !!path });
  const seq = useRef(0);
  const [tick, setTick] = useState(0);
  const key = path ? path + "?" + JSON.stringify(query) : null;
  useEffect(() => {
    if (!path) return;
    const n = ++seq.current;
    const ctl = new AbortController();
    setState((s) => ({ ...s, loading: true, error: null }));
    marketGet<T>(path, query, ctl.signal).then(
      (data) => n === seq.current && setState({ data, error: null, loading: false }),
      (e: Error) => {
        if (ctl.signal.aborted || n !== seq.current) return;
        const text = /^Request failed/.test(e.message) ? e.message : fetchFailure;
        if (text === fetchFailure) console.error(fetchFailure, e);
        setState({ data: undefined, error: text, loading: false });
      },
    );
    return () => ctl.abort();
  }, [key, tick]); // eslint-disable-line react-hooks/exhaustive-deps
  const retry = useCallback(() => setTick((t) => t + 1), []);
  return { ...state, retry };
}

// ---- paths ----
// Every REST path of the marketplace; an identifier from the page's address is
// one path segment, never more. "." and ".." (which an address resolves, even
// written as %2E) are sent as the texts they are, so they name no other path.
const seg = (v: string | number) => {
  const s = String(v);
  return s === "." || s === ".." ? s.replace(/\./g, "%252E") : encodeURIComponent(s);
};
export const marketPaths = {
  salesStat: "/v2/stat/auction/sales",
  weeklyTop: "/v2/stat/auction/weekly",
  currentTop: "/v2/stat/auction/current",
  auctions: "/v2/auctions/progressing",
  auction: (auctionIdx: string) => `/v2/auctions/progressing/${seg(auctionIdx)}`,
  tradeHistory: (address: string) => `/v2/auctions/history/${seg(address)}`,
  land: "/v2/land",
  landCollections: "/v2/land/collections",
  landCollection: (collectionId: string) => `/v2/land/collections/${seg(collectionId)}`,
  landNft: (collectionId: string, tokenId: string) => `/v2/land/collections/${seg(collectionId)}/${seg(tokenId)}`,
  ownedNfts: (address: string) => `/v2/nfts/owned/${seg(address)}`,
  nftDetail: (nftCA: string, tokenId: string) => `/v2/nfts/detail/${seg(nftCA)}/${seg(tokenId)}`,
  nftHistory: (nftCA: string, tokenId: string) => `/v2/nfts/history/${seg(nftCA)}/${seg(tokenId)}`,
} as const;

// ---- records ----
export interface SalesStat { nftSaleCount24?: number; nftSaleVolume24?: string; nftSaleCount168?: number; nftSaleVolume168?: string; priceChange24?: number }
export interface TopNft { nftCA: string; tokenId: string; name: string; image?: string; price?: string; collection?: { name: string } }
export interface LandProject { totalAmount: number; soldAmount: number; totalVolume: number }
export interface LandCollection { id: string; name: string; image?: string; price: number; totalAmount: number; soldAmount: number; volume?: number }
export interface LandNft { tokenId: string; name: string; image?: string; price: number; sold: boolean; web3?: boolean; passes?: string[] }
export interface Bidding { bidIdx: number; bidder: string; price: string; withdraw: boolean; createdAt?: string }
export interface Auction {
  auctionIdx: number; nftCA: string; tokenId: string; address: string;
  nft: { name: string; image: string; address: string }; collection: { name: string; description?: string };
  startingBid: string; highestBid: string; bidders: number; expireAt: string; complete: boolean; createdAt: string; biddings?: Bidding[];
}
export interface OwnedNft {
  tokenId: string; nftCA: string; name: string; image?: string; collection?: { name: string; description?: string } | string; lastPrice?: string;
  position: number; features?: { registerable?: boolean }; attributes?: { trait_type: string; value: string }[]; createdAt?: string; owner?: string;
}
export interface Trade { nft: { name: string; image?: string; tokenId?: string }; collection?: { name: string }; from: string; to: string; price: string; txHash: string; createdAt: string; tokenId?: string }
