// The frame of the signed-in user's pages under /account: the side navigation
// and the page beside it (a page that fails shows its error beside the
// navigation).
import { useState } from "react";
import { Link, NavLink, Outlet, useLocation } from "react-router-dom";
import { PageBoundary } from "../../../shared/components/shell/PageBoundary";

const NAV: { label: string; to: string; subs?: { label: string; to: string }[] }[] = [
  { label: "Account", to: "/account", subs: [{ label: "Profile", to: "/account" }, { label: "Points", to: "/account/points" }, { label: "Purchased", to: "/account/transactions" }] },
  { label: "Library", to: "/account/library" },
  { label: "Wishlist", to: "/account/wishlist" },
  { label: "Wallet", to: "/account/wallet", subs: [{ label: "Wallet", to: "/account/wallet" }, { label: "NFTs", to: "/account/wallet/nft" }, { label: "Transactions", to: "/account/wallet/history" }] },
];

export function AccountNav() {
  const { pathname } = useLocation();
  const [hover, setHover] = useState<string | null>(null);
  const inGroup = (g: (typeof NAV)[number]) => pathname === g.to || !!g.subs?.some((s) => pathname === s.to || (s.to !== g.to && pathname.startsWith(s.to + "/")));
  const active = NAV.find(inGroup);
  const underlined = hover ?? active?.to;
  return (
    <nav className="col" aria-label="Account navigation">
      <div className="tabs" style={{ margin: 0 }}>
        {NAV.map((g) => (
          <Link key={g.to} to={g.to} className={underlined === g.to ? "active" : ""} onMouseEnter={() => setHover(g.to)} onMouseLeave={() => setHover(null)} onFocus={() => setHover(g.to)} onBlur={() => setHover(null)}>
            {g.label}
          </Link>
        ))}
      </div>
      {active?.subs && (
        <div className="row">
          {active.subs.map((s) => (
            <NavLink key={s.to} to={s.to} end className={({ isActive }) => `chip${isActive ? " active" : ""}`}>{s.label}</NavLink>
          ))}
        </div>
      )}
    </nav>
  );
}

export function AccountLayout() {
  return (
    <div className="col">
      <AccountNav />
      <PageBoundary><Outlet /></PageBoundary>
    </div>
  );
}
