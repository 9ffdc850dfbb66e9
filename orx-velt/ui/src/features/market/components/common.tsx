// Pieces the marketplace screens share: the wallet address and ORMIX price
// hooks, the marketplace's tabs and pager, the wallet gate, the purchase area
// of a drop NFT and the amount and date formatting.
import { type ReactNode } from "react";
import { NavLink, useNavigate, useSearchParams } from "react-router-dom";
import { config } from "../../../shared/config";
import { useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { isDesktop } from "../../../shared/native/bridge";
import { pageItems } from "../../../shared/lib/format";
import { fromBaseUnits, TokenPrice } from "../../../shared/lib/market";
import { positiveInt } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useExtensionDetected } from "../../wallet/wallet";
import { type OwnedNft } from "../api";

export const same = (a?: string | null, b?: string | null) => !!a && !!b && a.toLowerCase() === b.toLowerCase();

export const tok = (v: string | number | undefined | null) => fromBaseUnits(v == null ? null : String(v));

export const fmtTok = (n: number) => n.toLocaleString("en-US", { maximumFractionDigits: 4 });

export const date = (v?: string | number) => (v == null ? "—" : new Date(v).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }));

export function useOrmixUsd(): number | null {
  const p = useQuery("tokens.getPriceBySymbol", { symbol: "ormix" }, TokenPrice);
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
export function WalletGate({ children }: { children: ReactNode }) {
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



export function PurchaseArea({ sold, needsPass }: { sold: boolean; needsPass?: boolean }) {
  return (
    <WalletGate>
      {sold ? <p>This NFT has been sold</p> : needsPass ? (
        <div className="col"><button disabled>Purchase</button><small className="muted">A pass of the Ormix pass collection is required to purchase this item.</small></div>
      ) : <button className="primary">Purchase</button>}
    </WalletGate>
  );
}

// ---- the user's NFTs ----
export const collName = (c: OwnedNft["collection"]) => (typeof c === "string" ? c : c?.name) ?? "";
