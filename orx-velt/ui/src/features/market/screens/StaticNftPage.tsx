// One NFT of a static drop collection.
import { useParams } from "react-router-dom";
import { DROPS } from "../drops";
import { MarketNav, PurchaseArea, useOrmixUsd } from "../components/common";

export function StaticNftPage() {
  const { projectId, collectionId, tokenId } = useParams();
  const usd = useOrmixUsd();
  const p = DROPS.find((x) => String(x.id) === projectId);
  const c = p?.collections[Number(collectionId) - 1];
  const n = c?.nfts.find((x) => x.tokenId === tokenId);
  if (!c || !n) return <p>Not found</p>;
  const sold = Number(n.tokenId) <= c.soldAmount;
  return (
    <div className="col">
      <MarketNav back />
      <img className="cover" src={c.imageUrl} alt="" style={{ maxWidth: 360 }} />
      {sold && <span className="badge">Sold</span>}
      <h1>{n.name}</h1>
      <span>{c.price} ORMIX {usd != null && `$ ${(c.price * usd).toFixed(4)}`}</span>
      <PurchaseArea sold={sold} />
    </div>
  );
}
