import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation, useNavigate, useNavigationType } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { Toaster } from "sonner";
import { config } from "../config";
import { useAuthStore } from "../auth/store";
import { signOut } from "../auth/session";
import { isDesktop, invoke, listen, openExternal, type MediaServerStatus, type QuarnNodeStatus } from "../native/bridge";
import { shortAddress } from "../lib/format";
import { LANGUAGES } from "../i18n";
import { useModalStore } from "../stores/modal";
import { useThemeStore, useWalletStore, type Theme } from "../stores/persisted";
import { CenteredSpinner, CopyButton, useOutsideClick } from "./ui";
import { Flag, Icon, type IconName } from "./icons";
import { ChatButton } from "../social/panel";

const MAIN_MENU = [
  { label: "Games", to: "/" },
  { label: "Marketplace", to: "/marketplace" },
  { label: "Community", to: "/community", icon: "/assets/smile-logo.png" },
  { label: "Broadcast", to: "/broadcast", icon: "/assets/play.png" },
];
const ACCOUNT_MENU: { label: string; to: string; icon: IconName }[] = [
  { label: "Profile", to: "/account", icon: "user" },
  { label: "Ormix Point", to: "/account/points", icon: "star" },
  { label: "Library", to: "/account/library", icon: "gamepad" },
  { label: "Wishlist", to: "/account/wishlist", icon: "heart" },
  { label: "Cart", to: "/account/cart", icon: "cart" },
];

export function Avatar({ size = 32 }: { size?: number }) {
  const user = useAuthStore((s) => s.user);
  const letter = (user?.nickname?.[0] ?? user?.email?.[0] ?? "?").toUpperCase();
  return (
    <span className="avatar" style={{ width: size, height: size }}>
      {user?.avatarUrl ? <img src={user.avatarUrl} alt="" width={size} height={size} /> : letter}
    </span>
  );
}

function LanguagePicker() {
  const { i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <div style={{ position: "relative" }}>
      <button className="ghost" aria-label="Select language" onClick={() => setOpen(!open)}><Icon name="globe" /></button>
      {open && (
        <div className="menu" role="menu" aria-label="Language">
          <strong>Language</strong>
          {LANGUAGES.map((l) => (
            <button key={l.code} role="menuitem" className="ghost row" onClick={() => (void i18n.changeLanguage(l.code), setOpen(false))}>
              <Flag code={l.code} />
              <span className="col" style={{ gap: 0, alignItems: "flex-start" }}>
                <span>{l.native}</span>
                <small className="muted">{l.label}</small>
              </span>
              {i18n.resolvedLanguage === l.code && <Icon name="check" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function useKnownWallet() {
  const stored = useWalletStore((s) => s.walletAddress);
  const profile = useAuthStore((s) => s.user?.walletAddress);
  return stored ?? profile ?? null;
}

function AccountWidget() {
  const { user, isLoading, isAuthenticated, isInitialized } = useAuthStore();
  const open = useModalStore((s) => s.open);
  const [menu, setMenu] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const wallet = useKnownWallet();
  useOutsideClick(ref, menu, () => setMenu(false));
  if (isLoading || !isInitialized) return <span className="avatar pulse" aria-label="Loading session" />;
  if (!isAuthenticated || !user) return <button className="primary" onClick={() => open("Auth", { view: "signin" })}>Sign In</button>;
  const role = user.role === "admin" ? "Admin" : user.role === "developer" ? "Developer" : "Member";
  return (
    <div className="row" ref={ref} style={{ position: "relative" }}>
      <LanguagePicker />
      <ChatButton />
      <button className="ghost" aria-label="Account menu" onClick={() => setMenu(!menu)} data-testid="avatar">
        <Avatar /> <span className="dot tone-success" />
      </button>
      {menu && (
        <div className="menu">
          <div className="row">
            <Avatar size={40} />
            <div className="col" style={{ gap: 0 }}>
              <strong>{user.nickname ?? user.email}</strong>
              <span className="badge">{role}</span>
            </div>
          </div>
          <span className="muted">{user.email}</span>
          {wallet ? (
            <div className="row">
              <Link to="/account/wallet">{shortAddress(wallet)}</Link>
              <CopyButton text={wallet} />
            </div>
          ) : (
            <Link to="/connect-wallet" onClick={() => setMenu(false)}>Connect Wallet</Link>
          )}
          {ACCOUNT_MENU.map((m) => (
            <Link key={m.to} to={m.to} onClick={() => setMenu(false)}>
              <Icon name={m.icon} /> {m.label}
            </Link>
          ))}
          <button onClick={() => (setMenu(false), void signOut())}>Logout</button>
        </div>
      )}
    </div>
  );
}

function Drawer({ onClose }: { onClose(): void }) {
  const { user, isAuthenticated } = useAuthStore();
  const open = useModalStore((s) => s.open);
  useEffect(() => {
    const prev = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => void (document.body.style.overflow = prev);
  }, []);
  const L = ({ to, children }: { to: string; children: ReactNode }) => (
    <li>
      <Link to={to} onClick={onClose}>{children}</Link>
    </li>
  );
  return (
    <>
      <div className="overlay" onClick={onClose} />
      <aside className="drawer col">
        <div className="row" style={{ justifyContent: "space-between" }}>
          <img src="/assets/ormix-round.png" width={32} height={32} alt="Ormix" />
          <button className="ghost" aria-label="Close menu" onClick={onClose}><Icon name="close" /></button>
        </div>
        <strong>Welcome</strong>
        <span className="muted">Discover, Sell, and Collect NFTs</span>
        {isAuthenticated && user ? (
          <div className="row">
            <Avatar /> <span>{user.nickname}</span> <span className="muted">{user.email}</span>
          </div>
        ) : (
          <button className="primary" onClick={() => (open("Auth", { view: "signin" }), onClose())}>Sign In</button>
        )}
        <h4>Explore</h4>
        <ul>{MAIN_MENU.map((m) => <L key={m.to} to={m.to}>{m.label}</L>)}</ul>
        {isAuthenticated && (
          <>
            <h4>Account</h4>
            <ul>{ACCOUNT_MENU.map((m) => <L key={m.to} to={m.to}>{m.label}</L>)}</ul>
          </>
        )}
        <ul>
          <L to="/extension">Install Wallet Extension</L>
          <L to="/connect-wallet">Connect Wallet</L>
          <L to="/exchange">Exchange</L>
        </ul>
        {isAuthenticated && <button onClick={() => (onClose(), void signOut())}>Sign Out</button>}
      </aside>
    </>
  );
}

export function Header() {
  const [drawer, setDrawer] = useState(false);
  const { pathname } = useLocation();
  const open = useModalStore((s) => s.open);
  const link = (to: string, label: string, icon?: string) => (
    <Link key={to} to={to} className={pathname === to ? "active" : ""}>
      {icon && <img src={icon} width={16} height={16} alt="" />} {label}
    </Link>
  );
  return (
    <header className="header">
      <div className="row">
        <button className="ghost narrow-only" aria-label="Open menu" onClick={() => setDrawer(true)}><Icon name="menu" /></button>
        <Link to="/" aria-label="Home">
          <img src="/assets/ormix-round.png" width={32} height={32} alt="Ormix" />
        </Link>
        <nav className="wide-only">
          {link("/", "Games")}
          {link("/browse", "Browse")}
          {MAIN_MENU.slice(1).map((m) => link(m.to, m.label, m.icon))}
          <a href={config.tournamentUrl} target="_blank" rel="noopener noreferrer" onClick={(e) => (e.preventDefault(), openExternal(config.tournamentUrl))}>
            Tournament <Icon name="external" size="0.9em" />
          </a>
        </nav>
      </div>
      <div className="row">
        <AccountWidget />
        {!isDesktop() && <button onClick={() => open("OpenLauncher")}>Open launcher</button>}
      </div>
      {drawer && <Drawer onClose={() => setDrawer(false)} />}
    </header>
  );
}

function ThemePicker() {
  const { theme, setTheme } = useThemeStore();
  const opts: [Theme, string, IconName][] = [["light", "Light", "sun"], ["system", "System", "monitor"], ["dark", "Dark", "moon"]];
  return (
    <div className="row" role="group" aria-label="Theme">
      {opts.map(([v, label, icon]) => (
        <button key={v} title={label} aria-label={label} aria-pressed={theme === v} className={theme === v ? "primary" : "ghost"} onClick={() => setTheme(v)}>
          <Icon name={icon} />
        </button>
      ))}
    </div>
  );
}

function useNodeStatus() {
  const [node, setNode] = useState<QuarnNodeStatus | null>(null);
  const [media, setMedia] = useState<MediaServerStatus | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    invoke<QuarnNodeStatus>("quarn_node_status").then((s) => alive && setNode((cur) => ({ ...s, ...(cur ?? {}) }))).catch((e) => console.error("Failed to fetch quarn node status:", e));
    invoke<MediaServerStatus>("media_server_status").then((s) => alive && setMedia(s)).catch((e) => console.error("Failed to fetch media server status:", e));
    const subs = [
      listen<Partial<QuarnNodeStatus>>("quarn-node-status", (e) =>
        alive && setNode((cur) => ({ ...(cur ?? { supported: true, loaded: true, started: true, rpcPort: 0, lastError: null }), ...e.payload })),
      ),
      listen<MediaServerStatus>("media-server-status", (e) => alive && setMedia(e.payload)),
    ];
    return () => {
      alive = false;
      subs.forEach((p) => void p.then((u) => u()).catch(() => {}));
    };
  }, []);
  return { node, media };
}

function Badge({ name, value, tone, pulse, rows }: { name: string; value: string; tone: string; pulse?: boolean; rows: [string, ReactNode][] }) {
  const [hover, setHover] = useState(false);
  return (
    <span className={`badge tone-${tone}`} style={{ position: "relative" }} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      {pulse && <span className="dot pulse" />} {name}: {value}
      {hover && (
        <span className="menu" style={{ bottom: "110%", top: "auto" }}>
          {rows.map(([k, v]) => (
            <span key={k} className="row">
              <strong>{k}</strong> {v}
            </span>
          ))}
        </span>
      )}
    </span>
  );
}

export function StatusBadges() {
  const { node, media } = useNodeStatus();
  if (!node?.supported) return null;
  const tone = node.status === "STABLE" ? "success" : node.status === "INSYNC" ? "warning" : "error";
  const nodeRows: [string, ReactNode][] = [
    ["State", node.state ?? ""],
    ["RPC Port", `:${node.rpcPort}`],
    ["Node ID", node.nodeId || "—"],
    ["Host ID", <>{node.hostId || "—"} {node.hostIdActive && <span className="badge">ACTIVE</span>}</>],
  ];
  if (node.lastError) nodeRows.push(["Error", <span className="error">{node.lastError}</span>]);
  const m = media;
  const mediaRows: [string, ReactNode][] = [
    ["Boot Addr", m?.bootAddr ?? "—"],
    ["RPC Port", m?.rpcPort ? `:${m.rpcPort}` : "—"],
    ["Root Dir", m?.rootDir ?? "—"],
  ];
  if (m?.lastError) mediaRows.push(["Error", <span className="error">{m.lastError}</span>]);
  return (
    <div className="row" data-testid="status-badges">
      <Badge name="Chain" value={node.status ?? ""} tone={tone} pulse={node.status === "STABLE"} rows={nodeRows} />
      <Badge name="Media" value={m?.lastError ? "ERROR" : m?.started ? "ON" : "WAITING"} tone={m?.lastError ? "error" : m?.started ? "success" : "muted"} pulse={!m?.lastError && !!m?.started} rows={mediaRows} />
    </div>
  );
}

export function Footer() {
  const open = useModalStore((s) => s.open);
  const ext = (href: string, label: string) => (
    <a href={href} target="_blank" rel="noopener noreferrer" onClick={(e) => (e.preventDefault(), openExternal(href))}>{label}</a>
  );
  const groups: [string, ReactNode[]][] = [
    ["Explore", [<Link to="/">Games</Link>, <Link to="/browse">Browse</Link>, ext(config.marketplaceUrl, "Marketplace"), ext(config.communityUrl, "Vexhall")]],
    ["Account", [<Link to="/account">Profile</Link>, <Link to="/account/library">Library</Link>, <Link to="/account/wishlist">Wishlist</Link>, <Link to="/account/points">Points</Link>, <Link to="/account/wallet">My Wallet</Link>]],
    ["Wallet", [<Link to="/extension">Wallet Extension</Link>, <Link to="/connect-wallet">Connect Wallet</Link>, <Link to="/exchange">Exchange</Link>]],
    ["Discover", [<Link to="/browse?tag=sale">Sale &amp; Specials</Link>, <Link to="/browse?tag=free">Free Games</Link>, <Link to="/browse?platform=mobile">Mobile Apps</Link>, <Link to="/browse?tag=upcoming">Upcoming</Link>]],
    ["Legal", [<button className="ghost" onClick={() => open("Privacy")}>Privacy Policy</button>, <button className="ghost" onClick={() => open("Terms")}>Terms of Service</button>, <button className="ghost" onClick={() => open("Contact")}>Contact</button>]],
  ];
  return (
    <footer className="footer">
      <div className="row">
        <img src="/assets/ormix-round.png" width={28} height={28} alt="" /> <strong>{config.productName}</strong>
      </div>
      <div className="groups">
        {groups.map(([title, items]) => (
          <div key={title}>
            <h4>{title}</h4>
            <ul>{items.map((it, i) => <li key={i}>{it}</li>)}</ul>
          </div>
        ))}
      </div>
      <StatusBadges />
      <div className="row" style={{ justifyContent: "space-between" }}>
        <span className="muted">{config.legalNotice}</span>
        <span className="row">
          <Link to="/dashboard">Admin</Link> <Link to="/developer">Developer</Link> <ThemePicker />
        </span>
      </div>
    </footer>
  );
}

export function ThemeApplier() {
  const theme = useThemeStore((s) => s.theme);
  useEffect(() => {
    const root = document.documentElement;
    if (theme !== "system") {
      root.classList.toggle("dark", theme === "dark");
      return;
    }
    const mq = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = () => root.classList.toggle("dark", mq.matches);
    apply();
    mq.addEventListener("change", apply);
    return () => mq.removeEventListener("change", apply);
  }, [theme]);
  return null;
}

export function AppToaster() {
  const theme = useThemeStore((s) => s.theme);
  return <Toaster position="top-center" theme={theme} richColors />;
}

export function ScrollWatcher() {
  const { pathname } = useLocation();
  const nav = useNavigationType();
  useEffect(() => {
    if (nav !== "POP") window.scrollTo(0, 0);
  }, [pathname]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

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
