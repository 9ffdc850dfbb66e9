// Marketplace screens: landing, auction market and one auction, drops with
// the land and static projects, and the user's NFTs and trade history.
// Every name and description from the marketplace is rendered as text.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, NavLink, useNavigate, useParams, useSearchParams } from "react-router-dom";
import { chain, config } from "../../../shared/config";
import { useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { isDesktop } from "../../../shared/native/bridge";
import { pageItems, shortAddress } from "../../../shared/lib/format";
import { compactNumber, fromBaseUnits, highestBidding, pageCount, relativeWithSuffix, usd4to6 } from "../../../shared/lib/market";
import { positiveInt } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useExtensionDetected } from "../../wallet/wallet";
import { CenteredSpinner } from "../../../shared/components/ui";
import { useMarket, type Auction, type OwnedNft, type Trade } from "../api";
import { DROPS, projectTotals, type DropProject } from "../drops";

const same = (a?: string | null, b?: string | null) => !!a && !!b && a.toLowerCase() === b.toLowerCase();
const tok = (v: string | number | undefined | null) => fromBaseUnits(v == null ? null : String(v));
const fmtTok = (n: number) => n.toLocaleString("en-US", { maximumFractionDigits: 4 });
const date = (v?: string | number) => (v == null ? "—" : new Date(v).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }));

export function useOrmixUsd(): number | null {
  const p = useQuery<{ usdPrice: number } | null>("tokens.getPriceBySymbol", { symbol: "ormix" });
  return p?.usdPrice ?? null;
}
export function useWalletAddress(): string | null {
  const stored = useWalletStore((s) => s.walletAddress);
  const profile = useAuthStore((s) => s.user?.walletAddress);
  return stored ?? profile ?? null;
}

export function MarketNav({ back }: { back?: boolean }) {
  const nav = useNavigate();
  return (
    <div className="row tabs">
      {back && <button className="ghost" onClick={() => nav(-1)}>← Back</button>}
      <NavLink to="/marketplace/market" className={({ isActive }) => (isActive ? "active" : "")}>Marketplace</NavLink>
      <NavLink to="/marketplace/drops" className={({ isActive }) => (isActive ? "active" : "")}>Drops</NavLink>
    </div>
  );
}

export function Pager({ total }: { total: number }) {
  const [sp, setSp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  if (total <= 1) return null;
  const go = (p: number) => setSp((cur) => { const n = new URLSearchParams(cur); n.set("page", String(p)); return n; });
  return (
    <nav className="row" aria-label="Pages">
      <button disabled={page <= 1} onClick={() => go(page - 1)} aria-label="Previous page">‹</button>
      {pageItems(total, page).map((p, i) => (p === "…" ? <span key={`e${i}`}>…</span> : <button key={p} aria-current={p === page ? "page" : undefined} className={p === page ? "primary" : ""} onClick={() => go(p)}>{p}</button>))}
      <button disabled={page >= total} onClick={() => go(page + 1)} aria-label="Next page">›</button>
    </nav>
  );
}

const EXT_LINE = "Ormix Wallet is required to transfer, sell your NFTs and interact with games.";
/** The wallet requirement shared by the action areas: install link, connect button, or the children. */
function WalletGate({ children }: { children: ReactNode }) {
  const ext = useExtensionDetected();
  const address = useWalletAddress();
  const open = useModalStore((s) => s.open);
  const desktop = isDesktop();
  if (!desktop && ext === false && !address)
    return (
      <div className="col">
        <a className="badge" href={config.walletExtensionUrl + config.walletExtensionId} target="_blank" rel="noopener noreferrer">Install Ormix Wallet Extension</a>
        <small className="muted">{EXT_LINE}</small>
      </div>
    );
  if (!address)
    return (
      <div className="col">
        <button className="primary" onClick={() => open(!desktop && ext === false ? "ExtensionInstall" : "ConnectWallet")}>Connect Wallet</button>
        <small className="muted">{EXT_LINE}</small>
      </div>
    );
  return <>{children}</>;
}

// ---- landing ----
interface SalesStat { nftSaleCount24?: number; nftSaleVolume24?: string; nftSaleCount168?: number; nftSaleVolume168?: string; priceChange24?: number }
interface TopNft { nftCA: string; tokenId: string; name: string; image?: string; price?: string; collection?: { name: string } }

export function MarketplaceLanding() {
  const usd = useOrmixUsd();
  const stat = useMarket<SalesStat>("/v2/stat/auction/sales");
  const weekly = useMarket<TopNft[]>("/v2/stat/auction/weekly");
  const current = useMarket<TopNft[]>("/v2/stat/auction/current");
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

// ---- market ----
export function MarketPage() {
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const me = useWalletAddress();
  const usd = useOrmixUsd();
  const r = useMarket<{ auctionCount: number; auctions: Auction[] }>("/v2/auctions/progressing", { page, limit: 12 });
  return (
    <div className="col" data-testid="market-page">
      <MarketNav />
      <h1>On Market</h1>
      {r.loading && !r.data ? <CenteredSpinner /> : r.error ? <p className="error">{r.error} <button onClick={r.retry}>Retry</button></p> : !r.data?.auctions.length ? <p className="muted">No NFTs listed on the marketplace.</p> : (
        <div className="grid">
          {r.data.auctions.map((a) => {
            const start = tok(a.startingBid);
            const high = tok(a.highestBid);
            const ended = Date.parse(a.expireAt) < Date.now() || a.complete;
            return (
              <Link key={a.auctionIdx} to={`/marketplace/market/${a.auctionIdx}`} className="card col" data-testid="auction-card">
                <img className="cover" src={a.nft.image} alt="" />
                {same(a.address, me) && <span className="badge">Mine</span>}
                <small className="muted">{a.collection?.name || "—"}</small>
                <strong>{a.nft.name}</strong>
                <small>#{a.tokenId}</small>
                <small>Starting {fmtTok(start)} ORMIX {usd != null && `($${usd4to6(start * usd)})`}</small>
                <small>Highest bid {high > 0 ? `${fmtTok(high)} ORMIX` : "N/A"}</small>
                <small>{a.bidders} {a.bidders === 1 ? "bidder" : "bidders"}</small>
                <small>{ended ? "Ended" : "Ends"} {relativeWithSuffix(Date.parse(a.expireAt))}</small>
              </Link>
            );
          })}
        </div>
      )}
      <Pager total={pageCount(r.data?.auctionCount ?? 0, 12)} />
    </div>
  );
}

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
  const r = useMarket<Auction | null>(`/v2/auctions/progressing/${auctionIdx}`);
  if (r.loading && !r.data) return <CenteredSpinner />;
  if (r.error) return <div className="col"><MarketNav back /><p className="error">Failed to load NFT detail.</p><button onClick={r.retry}>Retry</button></div>;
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

// ---- drops ----
interface LandProject { totalAmount: number; soldAmount: number; totalVolume: number }
interface LandCollection { id: string; name: string; image?: string; price: number; totalAmount: number; soldAmount: number; volume?: number }
interface LandNft { tokenId: string; name: string; image?: string; price: number; sold: boolean; web3?: boolean; passes?: string[] }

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
  const land = useMarket<LandProject>("/v2/land");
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

export function LandProjectPage() {
  const r = useMarket<LandCollection[]>("/v2/land/collections");
  return (
    <div className="col">
      <MarketNav back />
      <h1>{DROPS[0].projectName}</h1>
      {r.loading ? <p>Loading...</p> : r.error ? <p className="error">{r.error}</p> : (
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

export function LandCollectionPage() {
  const { collectionId } = useParams();
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const usd = useOrmixUsd();
  const r = useMarket<{ collection: LandCollection & { totalVolume?: number }; landCount: number; lands: LandNft[] } | null>(collectionId ? `/v2/land/collections/${collectionId}` : null, { page, limit: 12 });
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

function PurchaseArea({ sold, needsPass }: { sold: boolean; needsPass?: boolean }) {
  return (
    <WalletGate>
      {sold ? <p>This NFT has been sold</p> : needsPass ? (
        <div className="col"><button disabled>Purchase</button><small className="muted">A pass of the Ormix pass collection is required to purchase this item.</small></div>
      ) : <button className="primary">Purchase</button>}
    </WalletGate>
  );
}

export function LandNftPage() {
  const { collectionId, tokenId } = useParams();
  const me = useWalletAddress();
  const r = useMarket<LandNft | null>(collectionId && tokenId ? `/v2/land/collections/${collectionId}/${tokenId}` : null, { walletAddress: me ?? undefined });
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

// ---- the user's NFTs ----
const collName = (c: OwnedNft["collection"]) => (typeof c === "string" ? c : c?.name) ?? "";

export function MyNftsPage() {
  const address = useWalletAddress();
  const r = useMarket<OwnedNft[]>(address ? `/v2/nfts/owned/${address}` : null);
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
      ) : r.loading ? <CenteredSpinner /> : r.error ? <p className="error">Couldn’t load your NFTs. <button onClick={r.retry}>Retry</button></p> : !total ? <p className="muted">No NFTs found.</p> : (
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

export function MyNftPage() {
  const { nftId } = useParams();
  const [sp] = useSearchParams();
  const nftCA = sp.get("nftCA");
  const me = useWalletAddress();
  const open = useModalStore((s) => s.open);
  const r = useMarket<OwnedNft | null>(nftCA && nftId ? `/v2/nfts/detail/${nftCA}/${nftId}` : null);
  const h = useMarket<Trade[]>(nftCA && nftId ? `/v2/nfts/history/${nftCA}/${nftId}` : null, {}, "Failed to fetch transactions");
  if (!nftCA || !nftId) return <p>This NFT link is missing its contract address or token id.</p>;
  if (r.loading && !r.data) return <p>Loading NFT…</p>;
  if (r.error) return <p className="error">Failed to load NFT detail. <button onClick={r.retry}>Retry</button></p>;
  const n = r.data;
  if (!n) return <p>This NFT could not be found.</p>;
  const game = n.attributes?.find((a) => a.trait_type === "GAME")?.value ?? "";
  const owner = same(n.owner, me);
  const p = { nft: n, nftCA, tokenId: nftId, userWallet: me };
  const desc = typeof n.collection === "object" ? n.collection?.description : undefined;
  return (
    <div className="col" data-testid="my-nft">
      <div className="game-layout">
        {n.image ? <img className="cover" src={n.image} alt="" style={{ maxWidth: 420 }} /> : <div className="cover" />}
        <div className="col">
          <small className="muted">{collName(n.collection)}</small>
          <h1 style={{ margin: 0 }}>{n.name}</h1>
          <small>Minted on {date(n.createdAt)}</small>
          <span>Recent Sale Price {fmtTok(tok(n.lastPrice))} ORMIX</span>
          {desc && <p style={{ whiteSpace: "pre-wrap" }}>{desc}</p>}
          <WalletGate>
            {owner && (
              <div className="col">
                {n.position === 21 && <p>Item is in use</p>}
                {n.position === 22 && (
                  <div className="col">
                    <p>Item listed on marketplace.</p>
                    <small>If you have claimed this item, It will soon be available once blockchain confirms the transaction.</small>
                    <Link to="/marketplace/market" className="badge">View on marketplace</Link>
                  </div>
                )}
                {n.position === 23 && (n.features?.registerable ? (
                  <div className="col"><p>This NFT can be used in {game}</p><button onClick={() => open("NFTSwitchPlay", { ...p, type: "register" })}>Use item in Game</button></div>
                ) : (
                  <div className="col"><p>This NFT is being used in {game} and not available for sale or transfer until unregistered.</p><button onClick={() => open("NFTSwitchPlay", { ...p, type: "unregister" })}>Unregister</button></div>
                ))}
                {n.position !== 22 && (
                  <div className="row"><button onClick={() => open("NFTTransfer", p)}>Transfer</button><button className="primary" onClick={() => open("NFTSalePost", p)}>Sell</button></div>
                )}
              </div>
            )}
          </WalletGate>
        </div>
      </div>
      <h3>Attributes</h3>
      <div className="row">{(n.attributes ?? []).map((a) => <span key={a.trait_type} className="chip">{a.trait_type}: {a.value}</span>)}</div>
      <table><tbody>
        <tr><td>Contract</td><td><a href={`${config.blockExplorerUrl}/address/${nftCA}`} target="_blank" rel="noopener noreferrer">{shortAddress(nftCA)}</a></td></tr>
        <tr><td>Token ID</td><td>{nftId}</td></tr>
        <tr><td>Standard</td><td>ERC-721</td></tr>
        <tr><td>Chain</td><td>{chain.displayName}</td></tr>
      </tbody></table>
      <h3>Transaction History</h3>
      <table>
        <thead><tr><th>Event</th><th>From</th><th>To</th><th>Price</th><th>Date</th><th>Tx</th></tr></thead>
        <tbody>{(h.data ?? []).map((t) => (
          <tr key={t.txHash}><td>{tok(t.price) > 0 ? "Sale" : "Transfer"}</td><td>{shortAddress(t.from)}</td><td>{shortAddress(t.to)}</td><td>{fmtTok(tok(t.price))}</td><td>{date(t.createdAt)}</td><td><a href={`${config.blockExplorerUrl}/tx/${t.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(t.txHash)}</a></td></tr>
        ))}</tbody>
      </table>
    </div>
  );
}

export function TradeHistoryPage() {
  const me = useWalletAddress();
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const limit = positiveInt(sp.get("limit"), 12);
  const r = useMarket<{ total?: number; list?: Trade[] } | Trade[]>(me ? `/v2/auctions/history/${me}` : null, { page, limit }, "Failed to fetch transactions");
  const list = Array.isArray(r.data) ? r.data : r.data?.list ?? [];
  const total = Array.isArray(r.data) ? list.length : r.data?.total ?? list.length;
  const who = (a: string) => (same(a, me) ? "You" : <a href={`${config.blockExplorerUrl}/address/${a}`} target="_blank" rel="noopener noreferrer">{shortAddress(a)}</a>);
  return (
    <div className="col" data-testid="trade-history">
      <h1>Transaction <em>History</em></h1>
      <p className="muted">Your NFT trade activity on-chain</p>
      {r.loading ? <CenteredSpinner /> : r.error ? <p className="error">{r.error} <button onClick={r.retry}>Retry</button></p> : !list.length ? (
        <div className="col center"><strong>No transactions yet</strong><span className="muted">Your NFT trades will appear here once you buy or sell.</span></div>
      ) : (
        <table><tbody>
          {list.map((t) => (
            <tr key={t.txHash}>
              <td className="row">{t.nft.image && <img src={t.nft.image} width={40} alt="" />} {t.nft.name} <span className="badge">{same(t.from, me) ? "Sell" : "Buy"}</span></td>
              <td>{t.collection?.name ?? "Unknown collection"}</td>
              <td>#{t.tokenId ?? t.nft.tokenId}</td>
              <td>{who(t.from)} → {who(t.to)}</td>
              <td>{fmtTok(tok(t.price))} ORMIX</td>
              <td>{date(t.createdAt)}</td>
              <td><a href={`${config.blockExplorerUrl}/tx/${t.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(t.txHash)}</a></td>
            </tr>
          ))}
        </tbody></table>
      )}
      <Pager total={pageCount(total, limit)} />
    </div>
  );
}
