// The frame of the administration pages under /dashboard (admins only): the
// tabs and the page beside them (a page that fails shows its error below
// the tabs).
import { NavLink, Outlet } from "react-router-dom";
import { PageBoundary } from "../../../shared/components/shell/PageBoundary";

const TABS: [string, string][] = [["/dashboard", "Overview"], ["/dashboard/games", "Games"], ["/dashboard/featured", "Featured"], ["/dashboard/promoted", "Promoted"], ["/dashboard/developers", "Developers"], ["/dashboard/refunds", "Refunds"], ["/dashboard/dlc", "Add-ons"]];

export function AdminLayout() {
  return (
    <div className="col" data-testid="admin-dashboard">
      <nav className="tabs" aria-label="Admin dashboard navigation">
        {TABS.map(([to, l]) => <NavLink key={to} to={to} end={to === "/dashboard"} className={({ isActive }) => (isActive ? "active" : "")}>{l}</NavLink>)}
      </nav>
      <PageBoundary><Outlet /></PageBoundary>
    </div>
  );
}
