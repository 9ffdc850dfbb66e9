// One static drop project and its collections.
import { Link, useParams } from "react-router-dom";
import { compactNumber } from "../../../shared/lib/market";
import { DROPS, projectTotals } from "../drops";
import { MarketNav } from "../components/common";

export function StaticProjectPage() {
  const { projectId } = useParams();
  const p = DROPS.find((x) => String(x.id) === projectId && x.id !== 1);
  if (!p) return <p>Invalid project ID</p>;
  const t = projectTotals(p);
  return (
    <div className="col">
      <MarketNav back />
      <div className="hero col" style={{ alignItems: "flex-start" }}>
        <h1>{p.projectName}</h1>
        <div className="row"><span>Total Volume {compactNumber(t.volume)}</span><span>Total NFTs {t.total}</span><span>Fee 10%</span><span>{t.sold} sold</span><span>100%</span></div>
      </div>
      <div className="grid">
        {p.collections.map((c, i) => (
          <Link key={c.nftCA} to={`/marketplace/drops/projects/${p.id}/${i + 1}`} className="card col">
            <img className="cover" src={c.imageUrl} alt="" /><strong>{c.name}</strong><small>{c.price} ORMIX</small><small>{c.soldAmount} / {c.totalAmount}</small>
          </Link>
        ))}
      </div>
    </div>
  );
}
