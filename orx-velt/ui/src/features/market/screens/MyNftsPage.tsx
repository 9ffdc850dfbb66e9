// The NFTs the user's wallet owns.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { CenteredSpinner, ErrorText } from "../../../shared/components/ui";
import { useMarket, marketPaths, type OwnedNft } from "../api";
import { WalletGate, collName, useWalletAddress } from "../components/common";

export function MyNftsPage() {
  const address = useWalletAddress();
  const r = useMarket<OwnedNft[]>(address ? marketPaths.ownedNfts(address) : null);
  const [shown, setShown] = useState(20);
  const end = useRef<HTMLDivElement>(null);
  const total = r.data?.length ?? 0;
  useEffect(() => {
    const el = end.current;
    if (!el || shown >= total) return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && setShown((s) => s + 20));
    io.observe(el);
    return () => io.disconnect();
  }, [shown, total]);
  return (
    <div className="col" data-testid="my-nfts">
      <h1>My <em>NFT Collection</em></h1>
      <p className="muted">Your NFT collection on-chain. If you do not see your NFTs, try visit our wallet page to see all your NFTs</p>
      {!address ? (
        <div className="card col"><p>Connect your wallet to view your NFTs.</p><WalletGate>{null}</WalletGate></div>
      ) : r.loading ? <CenteredSpinner /> : r.error ? <ErrorText>Couldn’t load your NFTs. <button onClick={r.retry}>Retry</button></ErrorText> : !total ? <p className="muted">No NFTs found.</p> : (
        <div className="grid">
          {r.data!.slice(0, shown).map((n) => (
            <Link key={n.nftCA + n.tokenId} to={`/account/wallet/nft/${n.tokenId}?nftCA=${n.nftCA}`} className="card col">
              {n.image && <img className="cover" src={n.image} alt="" />}
              <strong>{n.name}</strong><small className="muted">{collName(n.collection)}</small>
            </Link>
          ))}
        </div>
      )}
      {shown < total && <p>Loading more…</p>}
      <div ref={end} />
    </div>
  );
}
