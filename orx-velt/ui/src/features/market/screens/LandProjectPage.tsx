// The land project: its totals and its collections.
import { Link } from "react-router-dom";
import { compactNumber } from "../../../shared/lib/market";
import { useMarket, marketPaths, type LandCollection } from "../api";
import { DROPS } from "../drops";
import { MarketNav } from "../components/common";
import { ErrorText } from "../../../shared/components/ui";

export function LandProjectPage() {
  const r = useMarket<LandCollection[]>(marketPaths.landCollections);
  return (
    <div className="col">
      <MarketNav back />
      <h1>{DROPS[0].projectName}</h1>
      {r.loading ? <p>Loading...</p> : r.error ? <ErrorText>{r.error}</ErrorText> : (
        <div className="grid">
          {(r.data ?? []).map((c) => (
            <Link key={c.id} to={`/marketplace/drops/land/${c.id}`} className="card col">
              {c.image && <img className="cover" src={c.image} alt="" />}
              <strong>{c.name}</strong><small>Volume {compactNumber(c.volume ?? 0)} ORMIX</small><small>{c.price} ORMIX</small>
              <span className="badge">{c.totalAmount > c.soldAmount ? "On Sale" : "Soldout"}</span>
            </Link>
          ))}
        </div>
      )}
    </div>
  );
}
