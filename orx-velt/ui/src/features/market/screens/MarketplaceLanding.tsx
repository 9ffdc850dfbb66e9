// The marketplace's landing page: the sales figures of the last day and
// week and the week's and the moment's top NFTs.
import { useState } from "react";
import { Link } from "react-router-dom";
import { compactNumber, usd4to6 } from "../../../shared/lib/market";
import { useMarket, marketPaths, type Trade, type SalesStat, type TopNft } from "../api";
import { fmtTok, tok, useOrmixUsd } from "../components/common";

// ---- landing ----


export function MarketplaceLanding() {
  const usd = useOrmixUsd();
  const stat = useMarket<SalesStat>(marketPaths.salesStat);
  const weekly = useMarket<TopNft[]>(marketPaths.weeklyTop);
  const current = useMarket<TopNft[]>(marketPaths.currentTop);
  const [span, setSpan] = useState<"24h" | "7d">("24h");
  const [tab, setTab] = useState<"high" | "popular">("high");
  const s = stat.data;
  const count = span === "24h" ? s?.nftSaleCount24 : s?.nftSaleCount168;
  const vol = s ? tok(span === "24h" ? s.nftSaleVolume24 : s.nftSaleVolume168) : null;
  const list = (tab === "high" ? weekly : current).data ?? [];
  const loading = weekly.loading || current.loading;
  return (
    <div className="col" data-testid="marketplace-landing">
      <section className="hero"><h1>Where Digital Assets Come to Life, Trade, and Thrive</h1></section>
      <div className="row">
        <button aria-pressed={span === "24h"} onClick={() => setSpan("24h")}>24h</button>
        <button aria-pressed={span === "7d"} onClick={() => setSpan("7d")}>7d</button>
      </div>
      <div className="grid">
        <div className="card col"><small>NFT Sales</small><strong>{compactNumber(count)}</strong><small className="muted">Transactions</small></div>
        <div className="card col"><small>Volume</small><strong>{vol == null ? "—" : `${compactNumber(vol)} ORMIX`}</strong><small className="muted">≈ ${vol != null && usd != null ? (vol * usd).toFixed(2) : "—"}</small></div>
        <div className="card col"><small>ORMIX</small><strong>{usd == null ? "—" : `$${usd4to6(usd)}`}</strong>{s?.priceChange24 != null && <small>{s.priceChange24 >= 0 ? "+" : ""}{s.priceChange24.toFixed(2)}%</small>}</div>
      </div>
      <section className="section">
        <h2>Discover, Sell, and Collect NFTs</h2>
        <h3>Weekly Top NFTs</h3>
        <div className="row">
          <button aria-pressed={tab === "high"} onClick={() => setTab("high")}>Highest Bid</button>
          <button aria-pressed={tab === "popular"} onClick={() => setTab("popular")}>Popular</button>
        </div>
        {loading ? <div className="row">{Array.from({ length: 5 }, (_, i) => <div key={i} className="skeleton" style={{ width: 160, height: 200 }} />)}</div> : list.length === 0 ? <p className="muted">No data available</p> : (
          <div className="grid">{list.map((n) => <div key={n.nftCA + n.tokenId} className="card col"><img className="cover" src={n.image} alt="" /><strong>{n.name}</strong><small>{n.collection?.name}</small>{n.price && <small>{fmtTok(tok(n.price))} ORMIX</small>}</div>)}</div>
        )}
        <Link className="badge" to="/marketplace/market">Explore Marketplace</Link>
      </section>
      <section className="section">
        <h2>Limited Drops. Unlimited Possibilities.</h2>
        <Link className="badge" to="/marketplace/drops">Explore Drops</Link>
      </section>
    </div>
  );
}
