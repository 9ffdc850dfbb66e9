// The auction market: the auctions in progress, a page at a time.
import { Link, useSearchParams } from "react-router-dom";
import { pageCount, relativeWithSuffix, usd4to6 } from "../../../shared/lib/market";
import { positiveInt } from "../../../shared/lib/rules";
import { CenteredSpinner, ErrorText } from "../../../shared/components/ui";
import { useMarket, marketPaths, type Auction } from "../api";
import { MarketNav, Pager, fmtTok, same, tok, useOrmixUsd, useWalletAddress } from "../components/common";

// ---- market ----
export function MarketPage() {
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const me = useWalletAddress();
  const usd = useOrmixUsd();
  const r = useMarket<{ auctionCount: number; auctions: Auction[] }>(marketPaths.auctions, { page, limit: 12 });
  return (
    <div className="col" data-testid="market-page">
      <MarketNav />
      <h1>On Market</h1>
      {r.loading && !r.data ? <CenteredSpinner /> : r.error ? <ErrorText>{r.error} <button onClick={r.retry}>Retry</button></ErrorText> : !r.data?.auctions.length ? <p className="muted">No NFTs listed on the marketplace.</p> : (
        <div className="grid">
          {r.data.auctions.map((a) => {
            const start = tok(a.startingBid);
            const high = tok(a.highestBid);
            const ended = Date.parse(a.expireAt) < Date.now() || a.complete;
            return (
              <Link key={a.auctionIdx} to={`/marketplace/market/${a.auctionIdx}`} className="card col" data-testid="auction-card">
                <img className="cover" src={a.nft.image} alt="" />
                {same(a.address, me) && <span className="badge">Mine</span>}
                <small className="muted">{a.collection?.name || "—"}</small>
                <strong>{a.nft.name}</strong>
                <small>#{a.tokenId}</small>
                <small>Starting {fmtTok(start)} ORMIX {usd != null && `($${usd4to6(start * usd)})`}</small>
                <small>Highest bid {high > 0 ? `${fmtTok(high)} ORMIX` : "N/A"}</small>
                <small>{a.bidders} {a.bidders === 1 ? "bidder" : "bidders"}</small>
                <small>{ended ? "Ended" : "Ends"} {relativeWithSuffix(Date.parse(a.expireAt))}</small>
              </Link>
            );
          })}
        </div>
      )}
      <Pager total={pageCount(r.data?.auctionCount ?? 0, 12)} />
    </div>
  );
}
