// A page the desktop program alone offers: elsewhere a notice in its place.
import { type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { isDesktop } from "../../../shared/native/bridge";

export function DesktopOnly({ children }: { children: ReactNode }) {
  const nav = useNavigate();
  if (isDesktop()) return <>{children}</>;
  return (
    <div className="card col center" data-testid="desktop-only">
      <h2>Open this page in the Ormix app</h2>
      <p>Managing a game's builds and media requires the Ormix desktop program and is not available in a browser tab.</p>
      <button onClick={() => nav(-1)}>← Go back</button>
    </div>
  );
}
