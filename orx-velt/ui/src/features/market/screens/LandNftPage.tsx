// One land NFT of a collection, with its purchase area.
import { useParams } from "react-router-dom";
import { CenteredSpinner } from "../../../shared/components/ui";
import { useMarket, marketPaths, type LandNft } from "../api";
import { MarketNav, PurchaseArea, useWalletAddress } from "../components/common";

export function LandNftPage() {
  const { collectionId, tokenId } = useParams();
  const me = useWalletAddress();
  const r = useMarket<LandNft | null>(collectionId && tokenId ? marketPaths.landNft(collectionId, tokenId) : null, { walletAddress: me ?? undefined });
  if (!collectionId || !tokenId) return <p>Collection ID and Token ID are required</p>;
  if (r.loading && !r.data) return <CenteredSpinner />;
  if (!r.data) return <div className="col"><MarketNav back /><p>Not found</p></div>;
  const n = r.data;
  return (
    <div className="col">
      <MarketNav back />
      {n.image && <img className="cover" src={n.image} alt="" style={{ maxWidth: 360 }} />}
      <span className="badge">{n.sold ? "Sold" : "On sale"}</span>
      <h1>{n.name}</h1>
      <span>{n.price} ORMIX</span>
      <PurchaseArea sold={n.sold} needsPass={!n.web3 && (n.passes ?? []).length > 0} />
    </div>
  );
}
