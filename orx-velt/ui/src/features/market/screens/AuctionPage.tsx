// One auction: its NFT, the time left, the highest bid and the bid, claim
// and withdraw actions of the signed-in wallet.
import { useEffect, useState, type ReactNode } from "react";
import { useParams } from "react-router-dom";
import { shortAddress } from "../../../shared/lib/format";
import { highestBidding } from "../../../shared/lib/market";
import { useModalStore } from "../../../shared/stores/modal";
import { CenteredSpinner, ErrorText } from "../../../shared/components/ui";
import { useMarket, marketPaths, type Auction } from "../api";
import { MarketNav, WalletGate, date, fmtTok, same, tok, useOrmixUsd, useWalletAddress } from "../components/common";

function Countdown({ to }: { to: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const s = Math.max(0, Math.floor((to - now) / 1000));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  return <span>Remaining {d}d {h}h {m}m {s % 60}s</span>;
}

export function AuctionPage() {
  const { auctionIdx } = useParams();
  const me = useWalletAddress();
  const usd = useOrmixUsd();
  const open = useModalStore((s) => s.open);
  const r = useMarket<Auction | null>(marketPaths.auction(auctionIdx ?? ""));
  if (r.loading && !r.data) return <CenteredSpinner />;
  if (r.error) return <div className="col"><MarketNav back /><ErrorText>Failed to load NFT detail.</ErrorText><button onClick={r.retry}>Retry</button></div>;
  const a = r.data;
  if (!a) return <div className="col"><MarketNav back /><strong>Token ID not found</strong><p className="muted">This token ID may have been removed or isn't available yet.</p></div>;
  const end = Date.parse(a.expireAt);
  const ended = Date.now() > end || a.complete;
  const top = highestBidding(a.biddings);
  const start = tok(a.startingBid);
  const current = tok(a.highestBid);
  const iWin = ended && !!top && same(top.bidder, me);
  const nftParams = { nft: a, userWallet: me };
  let action: ReactNode = null;
  if (ended) {
    if (iWin && !a.complete) action = <button className="primary" onClick={() => open("NFTClaimSuccessBid", { nftCA: a.nftCA, tokenId: a.tokenId, image: a.nft.image, collectionName: a.collection?.name, name: a.nft.name, auctionIdx: a.auctionIdx, userWallet: me, claimType: "NFT" })}>Claim this NFT</button>;
  } else if (same(a.address, me)) {
    if (!(a.biddings ?? []).length) action = <button onClick={() => open("NFTSaleCancel", nftParams)}>Cancel Sale</button>;
  } else action = <button className="primary" onClick={() => open("NFTBid", nftParams)}>Place Bid</button>;
  return (
    <div className="col" data-testid="auction-page">
      <MarketNav back />
      <div className="game-layout">
        <img className="cover" src={a.nft.image} alt="" style={{ maxWidth: 420 }} />
        <div className="col">
          <small className="muted">{a.collection?.name}</small>
          <h1 style={{ margin: 0 }}>{a.nft.name}</h1>
          <small>Minted on {date(a.createdAt)}</small>
          {a.collection?.description && <p style={{ whiteSpace: "pre-wrap" }}>{a.collection.description}</p>}
          <span>Sale closes on: {new Date(end).toLocaleString()}</span>
          {!ended && <Countdown to={end} />}
          <div className="row"><strong>Starting</strong> {fmtTok(start)} ORMIX {usd != null && <small>${(start * usd).toFixed(4)}</small>}</div>
          <div className="row"><strong>Current</strong> {fmtTok(current)} ORMIX {usd != null && <small>${(current * usd).toFixed(4)}</small>}</div>
          <WalletGate>{action}</WalletGate>
          {ended && <strong>{iWin ? "You Won the Auction" : "Auction Ended"}</strong>}
        </div>
      </div>
      <h2>Bid History</h2>
      <table data-testid="bid-history">
        <thead><tr><th>Price</th><th>Rate</th><th>Bidder</th><th /><th>Time</th></tr></thead>
        <tbody>
          {(a.biddings ?? []).map((b) => {
            const price = tok(b.price);
            const isTop = b === top;
            const mine = same(b.bidder, me);
            return (
              <tr key={b.bidIdx}>
                <td>{fmtTok(price)} ORMIX {isTop && <span className="badge">Highest</span>}</td>
                <td>{start > 0 ? `${((price / start) * 100).toFixed(0)}%` : "—"}</td>
                <td>{shortAddress(b.bidder)}</td>
                <td>{mine && !isTop ? (b.withdraw ? "Withdrawn" : <button onClick={() => open("NFTWithdrawBid", { auctionIdx: a.auctionIdx, bidIdx: b.bidIdx, image: a.nft.image, collectionName: a.collection?.name, name: a.nft.name, amount: price, userWallet: me })}>Withdraw</button>) : null}</td>
                <td>{b.createdAt ? new Date(b.createdAt).toLocaleString() : ""}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
