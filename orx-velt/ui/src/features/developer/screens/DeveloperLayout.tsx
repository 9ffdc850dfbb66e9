// The frame of the developer area under /developer: the tabs and the page
// beside them (a page that fails shows its error below the tabs).
import { NavLink, Outlet } from "react-router-dom";
import { PageBoundary } from "../../../shared/components/shell/PageBoundary";

export function DeveloperLayout() {
  return (
    <div className="col" data-testid="developer-area">
      <h1>Developer</h1>
      <p className="muted">Manage your games and developer resources</p>
      <nav className="tabs" aria-label="Developer sections">
        <NavLink to="/developer" end className={({ isActive }) => (isActive ? "active" : "")}>Overview</NavLink>
        <NavLink to="/developer/games" end className={({ isActive }) => (isActive ? "active" : "")}>Games</NavLink>
        <NavLink to="/developer/api-tokens" className={({ isActive }) => (isActive ? "active" : "")}>API Tokens</NavLink>
      </nav>
      <PageBoundary level={2}><Outlet /></PageBoundary>
    </div>
  );
}
