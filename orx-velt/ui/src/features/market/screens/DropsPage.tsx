// The drops: the land project and the static projects, one card each.
import { useState } from "react";
import { Link } from "react-router-dom";
import { compactNumber } from "../../../shared/lib/market";
import { useMarket, marketPaths, type LandProject } from "../api";
import { DROPS, projectTotals, type DropProject } from "../drops";
import { MarketNav } from "../components/common";

// ---- drops ----

function ProjectCard({ p, land }: { p: DropProject; land?: LandProject }) {
  const t = p.id === 1 ? { total: land?.totalAmount ?? 0, sold: land?.soldAmount ?? 0, volume: land?.totalVolume ?? 0 } : projectTotals(p);
  const to = p.id === 1 ? "/marketplace/drops/land" : `/marketplace/drops/projects/${p.id}`;
  const soldOut = t.total > 0 && t.total - t.sold <= 0;
  return (
    <Link to={to} className="card col" data-testid="drop-card">
      {p.coverAnimation ? <video src={p.coverAnimation} autoPlay muted loop className="banner" /> : <img src={p.coverImageUrl} className="banner" alt="" />}
      <strong>{p.projectName}</strong>
      <div className="row">{p.onSale && <span className="badge">On Sale</span>}{p.tags.map((t) => <span key={t} className="chip">{t}</span>)}</div>
      <small>{p.about}</small>
      <table><tbody>
        <tr><td>Total Volume</td><td>{compactNumber(t.volume)} ORMIX</td></tr>
        <tr><td>NFT on Sale</td><td>{t.total - t.sold}</td></tr>
        <tr><td>Fee</td><td>10%</td></tr>
        <tr><td>Price</td><td>{p.priceRange} ORMIX</td></tr>
        <tr><td>Period</td><td>{p.salePeriod}</td></tr>
      </tbody></table>
      <span className="badge">{soldOut ? "Soldout" : "On Sale"}</span>
    </Link>
  );
}

export function DropsPage() {
  const land = useMarket<LandProject>(marketPaths.land);
  const [slide, setSlide] = useState(0);
  const banners = DROPS.filter((p) => p.id === 1 || p.id === 3);
  return (
    <div className="col" data-testid="drops-page">
      <MarketNav />
      <div className="hero" style={{ cursor: "pointer" }} onClick={() => setSlide((slide + 1) % banners.length)}><h2>{banners[slide].projectName}</h2></div>
      {land.loading ? <p>Loading...</p> : <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fill,minmax(300px,1fr))" }}>{DROPS.map((p) => <ProjectCard key={p.id} p={p} land={land.data} />)}</div>}
    </div>
  );
}
