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

// ---- records ----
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
