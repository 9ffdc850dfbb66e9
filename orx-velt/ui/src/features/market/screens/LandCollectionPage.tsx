// One land collection: its figures and its lands, a page at a time.
import { Link, useParams, useSearchParams } from "react-router-dom";
import { compactNumber, pageCount } from "../../../shared/lib/market";
import { positiveInt } from "../../../shared/lib/rules";
import { CenteredSpinner } from "../../../shared/components/ui";
import { useMarket, marketPaths, type LandCollection, type LandNft } from "../api";
import { MarketNav, Pager, useOrmixUsd } from "../components/common";

export function LandCollectionPage() {
  const { collectionId } = useParams();
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const usd = useOrmixUsd();
  const r = useMarket<{ collection: LandCollection & { totalVolume?: number }; landCount: number; lands: LandNft[] } | null>(collectionId ? marketPaths.landCollection(collectionId) : null, { page, limit: 12 });
  if (!collectionId) return <p>Collection ID is required</p>;
  if (r.loading && !r.data) return <CenteredSpinner />;
  if (!r.data) return <div className="col"><MarketNav back /><p>Not found</p></div>;
  const { collection: c, landCount, lands } = r.data;
  return (
    <div className="col" data-testid="land-collection">
      <MarketNav back />
      <h1>{c.name}</h1>
      <div className="row"><span>Total Volume {compactNumber(c.totalVolume ?? c.volume ?? 0)}</span><span>Total NFTs {landCount}</span><span>Fee 10%</span></div>
      <div className="grid">
        {lands.map((n) => (
          <Link key={n.tokenId} to={`/marketplace/drops/land/${collectionId}/${n.tokenId}`} className="card col" data-testid="land-card">
            {n.image && <img className="cover" src={n.image} alt="" />}
            {n.sold && <span className="badge">Sold</span>}
            <strong>{n.name}</strong>
            <small>{n.price} ORMIX {usd != null && `$ ${(n.price * usd).toFixed(4)}`}</small>
          </Link>
        ))}
      </div>
      <Pager total={pageCount(landCount, 12)} />
    </div>
  );
}
