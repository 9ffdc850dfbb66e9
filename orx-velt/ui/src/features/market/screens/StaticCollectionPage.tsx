// One collection of a static drop project and its NFTs.
import { useState } from "react";
import { Link, useParams } from "react-router-dom";
import { pageItems } from "../../../shared/lib/format";
import { pageCount } from "../../../shared/lib/market";
import { DROPS } from "../drops";
import { MarketNav } from "../components/common";

export function StaticCollectionPage() {
  const { projectId, collectionId } = useParams();
  const [page, setPage] = useState(1);
  if (!projectId || !collectionId) return <p>Project ID and Collection ID are required</p>;
  const p = DROPS.find((x) => String(x.id) === projectId);
  const c = p?.collections[Number(collectionId) - 1];
  if (!p || !c) return <p>Not found</p>;
  const pages = pageCount(c.nfts.length, 20);
  return (
    <div className="col">
      <MarketNav back />
      <h1>{c.name}</h1>
      <p>{c.description}</p>
      <div className="grid">
        {c.nfts.slice((page - 1) * 20, page * 20).map((n) => (
          <Link key={n.tokenId} to={`/marketplace/drops/projects/${p.id}/${collectionId}/${n.tokenId}`} className="card col">
            <img className="cover" src={c.imageUrl} alt="" /><strong>{n.name}</strong>{Number(n.tokenId) <= c.soldAmount && <span className="badge">Sold</span>}
          </Link>
        ))}
      </div>
      {pages > 1 && (
        <nav className="row" aria-label="Pages">
          {pageItems(pages, page).map((x, i) => (x === "…" ? <span key={i}>…</span> : <button key={x} className={x === page ? "primary" : ""} onClick={() => setPage(x)}>{x}</button>))}
        </nav>
      )}
    </div>
  );
}
