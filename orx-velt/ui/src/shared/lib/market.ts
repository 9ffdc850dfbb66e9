// Number rules of the marketplace screens and NFT dialogs: bid steps, the
// bid/price input, token amounts in base units and compact figures; a
// token's dollar price as the backend gives it.
import { num, record } from "../backend/answers";

/** A token's price (`tokens.getPriceBySymbol`), as far as the screens read it. */
export const TokenPrice = record<{ usdPrice: number }>({ usdPrice: num });

export const MAX_PRICE = 100_000_000;

/** Step of the bid buttons for a value: 1 below 100, then a tenth of the decade's lower bound. */
export function bidStep(v: number): number {
  if (v < 100) return 1;
  if (v >= 1e11) return 1e11;
  const decade = 10 ** Math.floor(Math.log10(v));
  return decade / 10;
}

export function stepUp(v: number): number {
  const s = bidStep(v);
  return Math.floor(v / s) * s + s;
}

export function stepDown(v: number): number {
  const s = bidStep(v);
  return Math.max(0, Math.ceil(v / s) * s - s);
}

/** Typed price text: the first decimal point is dropped, negatives become 0, values above the cap are capped. */
export function parsePriceInput(text: string): { value: number; capped: boolean } {
  const t = text.replace(".", "").replace(/,/g, "").trim();
  const p = Number.parseInt(t, 10);
  const n = Number.isFinite(p) && p > 0 ? p : 0;
  return n > MAX_PRICE ? { value: MAX_PRICE, capped: true } : { value: n, capped: false };
}

export const CAP_MESSAGE = `The price cannot exceed ${MAX_PRICE} ORMIX`;

/** Whole tokens from a decimal text of base units. */
export function fromBaseUnits(v: string | number | bigint | null | undefined, decimals = 18): number {
  if (v == null || v === "") return 0;
  let b: bigint;
  try {
    b = BigInt(typeof v === "number" ? Math.trunc(v) : v);
  } catch {
    return 0;
  }
  const neg = b < 0n;
  const s = (neg ? -b : b).toString().padStart(decimals + 1, "0");
  const n = Number(`${s.slice(0, s.length - decimals)}.${s.slice(s.length - decimals)}`);
  return neg ? -n : n;
}

export const toUnits = (whole: number, decimals = 18): bigint => BigInt(Math.trunc(whole)) * 10n ** BigInt(decimals);

/** The least acceptable bid is one more than max(highest, starting). */
export const minAcceptedBid = (highest: number, starting: number) => Math.max(highest, starting);
export const bidAccepted = (bid: number, highest: number, starting: number) => bid > minAcceptedBid(highest, starting);

/** Largest bid by price compared as big integers. */
export function highestBidding<T extends { price: string }>(list: T[] | undefined): T | undefined {
  let best: T | undefined;
  for (const b of list ?? []) {
    try {
      if (!best || BigInt(b.price) > BigInt(best.price)) best = b;
    } catch {
      /* not a number: skipped */
    }
  }
  return best;
}

/** 1,500 → "1.5k", 2,000,000 → "2M": one decimal without a trailing ".0". */
export function abbreviateCount(n: number): string {
  const one = (x: number) => x.toFixed(1).replace(/\.0$/, "");
  if (n >= 1_000_000) return `${one(n / 1_000_000)}M`;
  if (n >= 1_000) return `${one(n / 1_000)}k`;
  return String(n);
}

export const compactNumber = (n: number | null | undefined): string =>
  n == null || !Number.isFinite(n) ? "—" : new Intl.NumberFormat("en-US", { notation: "compact", maximumFractionDigits: 2 }).format(n);

export const usd4to6 = (n: number) => n.toLocaleString("en-US", { minimumFractionDigits: 4, maximumFractionDigits: 6 });

/** Pages of a list of `count` items, `per` to a page (at least 1). */
export const pageCount = (count: number, per: number) => Math.max(1, Math.ceil((count || 0) / per));

/** Relative time with a suffix: "in 3 days", "2 hours ago". */
export function relativeWithSuffix(ms: number, now = Date.now()): string {
  const d = ms - now;
  const abs = Math.abs(d);
  const units: [number, string][] = [[86_400_000 * 365, "year"], [86_400_000 * 30, "month"], [86_400_000, "day"], [3_600_000, "hour"], [60_000, "minute"]];
  let text = "less than a minute";
  for (const [u, name] of units) {
    if (abs >= u) {
      const n = Math.round(abs / u);
      text = `${n} ${name}${n === 1 ? "" : "s"}`;
      break;
    }
  }
  return d >= 0 ? `in ${text}` : `${text} ago`;
}
