// Route guards: signed in, a role, the desktop program.
import { type ReactNode } from "react";
import { Navigate, Outlet, useNavigate } from "react-router-dom";
import { useAuthStore } from "../../../features/auth/store";
import { isDesktop } from "../../native/bridge";
import { CenteredSpinner } from "../ui";

export function RequireAuth() {
  const { isInitialized, isAuthenticated } = useAuthStore();
  if (!isInitialized) return <CenteredSpinner />;
  return isAuthenticated ? <Outlet /> : <Navigate to="/games" replace />;
}

export function RequireRole({ roles, redirect = "/games" }: { roles: string[]; redirect?: string }) {
  const { isInitialized, isAuthenticated, user } = useAuthStore();
  if (!isInitialized) return <CenteredSpinner />;
  if (!isAuthenticated || !user || !roles.includes(user.role ?? "user")) return <Navigate to={redirect} replace />;
  return <Outlet />;
}

export function RequireDesktop({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  if (isDesktop()) return <>{children}</>;
  return (
    <div className="card col center">
      <p>Managing a game's builds and media needs the Ormix desktop launcher.</p>
      <button onClick={() => navigate(-1)}>← Go back</button>
    </div>
  );
}
