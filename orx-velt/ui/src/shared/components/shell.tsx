import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation, useNavigate, useNavigationType } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { Toaster } from "sonner";
import { config } from "../config";
import { useAuthStore } from "../../features/auth/store";
import { signOut } from "../../features/auth/session";
import { isDesktop, invoke, listen, openExternal, type MediaServerStatus, type QuarnNodeStatus } from "../native/bridge";
import { nodeStateName, shortAddress } from "../lib/format";
import { LANGUAGES } from "../i18n";
import { useModalStore } from "../stores/modal";
import { useThemeStore, useWalletStore, type Theme } from "../stores/persisted";
import { CenteredSpinner, CopyButton, MenuButton } from "./ui";
import { Flag, Icon, type IconName } from "./icons";
import { ChatButton } from "../../features/social/components/panel";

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
  return (
    <MenuButton label="Select language" menuLabel="Language" content={<Icon name="globe" />} head={<strong>Language</strong>}>
      {LANGUAGES.map((l) => (
        <button key={l.code} role="menuitem" className="ghost row" onClick={() => void i18n.changeLanguage(l.code)}>
          <Flag code={l.code} />
          <span className="col" style={{ gap: 0, alignItems: "flex-start" }}>
            <span>{l.native}</span>
            <small className="muted">{l.label}</small>
          </span>
          {i18n.resolvedLanguage === l.code && <Icon name="check" />}
        </button>
      ))}
    </MenuButton>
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
  const wallet = useKnownWallet();
  if (isLoading || !isInitialized) return <span className="avatar pulse" role="status" aria-label="Loading session" />;
  if (!isAuthenticated || !user) return <button className="primary" onClick={() => open("Auth", { view: "signin" })}>Sign In</button>;
  const role = user.role === "admin" ? "Admin" : user.role === "developer" ? "Developer" : "Member";
  const head = (
    <>
      <div className="row">
        <Avatar size={40} />
        <div className="col" style={{ gap: 0 }}>
          <strong>{user.nickname ?? user.email}</strong>
          <span className="badge">{role}</span>
        </div>
      </div>
      <span className="muted">{user.email}</span>
    </>
  );
  return (
    <div className="row">
      <LanguagePicker />
      <ChatButton />
      <MenuButton label="Account menu" testId="avatar" head={head} content={<><Avatar /> <span className="dot tone-success" /></>}>
        {wallet ? (
          <>
            <Link role="menuitem" to="/account/wallet">{shortAddress(wallet)}</Link>
            <CopyButton text={wallet} role="menuitem" label="Copy address" />
          </>
        ) : (
          <Link role="menuitem" to="/connect-wallet">Connect Wallet</Link>
        )}
        {ACCOUNT_MENU.map((m) => (
          <Link role="menuitem" key={m.to} to={m.to}>
            <Icon name={m.icon} /> {m.label}
          </Link>
        ))}
        <button role="menuitem" onClick={() => void signOut()}>Logout</button>
      </MenuButton>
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
        <button className="ghost nav-narrow" aria-label="Open menu" onClick={() => setDrawer(true)}><Icon name="menu" /></button>
        <Link to="/" aria-label="Home">
          <img src="/assets/ormix-round.png" width={32} height={32} alt="Ormix" />
        </Link>
        <nav className="nav-wide" aria-label="Main">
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

/** How often the footer asks for the node's full status (its freshness and last error). */
const NODE_REFRESH_MS = 10_000;
/** A node answer older than this is shown as stale. */
export const NODE_STALE_MS = 30_000;

function useNodeStatus() {
  const [node, setNode] = useState<QuarnNodeStatus | null>(null);
  const [media, setMedia] = useState<MediaServerStatus | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    let failed = false;
    const read = () =>
      invoke<QuarnNodeStatus>("quarn_node_status").then(
        (s) => ((failed = false), alive && setNode(s)),
        (e) => (failed || console.error("Failed to fetch quarn node status:", e), (failed = true)),
      );
    void read();
    const timer = setInterval(read, NODE_REFRESH_MS);
    invoke<MediaServerStatus>("media_server_status").then((s) => alive && setMedia(s)).catch((e) => console.error("Failed to fetch media server status:", e));
    const subs = [
      // An event carries the node's five answers; the full status (freshness, last error) is read again with it.
      listen<Partial<QuarnNodeStatus>>("quarn-node-status", (e) => {
        if (!alive) return;
        setNode((cur) => ({ ...(cur ?? { supported: true, loaded: true, started: true, rpcPort: 0, lastError: null }), ...e.payload }));
        void read();
      }),
      listen<MediaServerStatus>("media-server-status", (e) => alive && setMedia(e.payload)),
    ];
    return () => {
      alive = false;
      clearInterval(timer);
      subs.forEach((p) => void p.then((u) => u()).catch(() => {}));
    };
  }, []);
  return { node, media };
}

/** "12 s ago", "3 min ago". */
export function ageText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 120 ? `${s} s ago` : `${Math.round(s / 60)} min ago`;
}

/**
 * What the chain badge says: the node's status only while its RPC answered
 * recently; otherwise that it does not answer, with the age of its last answer.
 */
export function nodeBadge(node: QuarnNodeStatus, now: number): { value: string; tone: string; stale: boolean; age: string | null } {
  const answered = node.rpcAnsweredAt ?? null;
  const age = answered != null ? ageText(now - answered) : null;
  if (node.started && node.polledAt != null && (answered == null || now - answered > NODE_STALE_MS))
    return { value: "NO ANSWER", tone: "error", stale: true, age };
  const tone = node.status === "STABLE" ? "success" : node.status === "INSYNC" ? "warning" : "error";
  return { value: node.status ?? "", tone, stale: false, age };
}

/**
 * A status badge: a button that opens its card on hover, focus and click
 * (Escape closes it); the card is placed above the badge and kept inside the
 * window.
 */
function Badge({ name, value, tone, pulse, rows }: { name: string; value: string; tone: string; pulse?: boolean; rows: [string, ReactNode][] }) {
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const [pinned, setPinned] = useState(false);
  const open = hover || focus || pinned;
  const btn = useRef<HTMLButtonElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const id = `badge-card-${name.toLowerCase()}`;
  useLayoutEffect(() => {
    if (!open || !btn.current || !card.current) return setPos(null);
    const b = btn.current.getBoundingClientRect(), c = card.current.getBoundingClientRect();
    const margin = 8;
    const left = Math.max(margin, Math.min(b.left, window.innerWidth - c.width - margin));
    const above = b.top - c.height - 6;
    const top = above >= margin ? above : Math.max(margin, Math.min(b.bottom + 6, window.innerHeight - c.height - margin));
    setPos({ left, top });
  }, [open, rows.length, value]);
  return (
    <span style={{ position: "relative" }} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      <button
        ref={btn}
        type="button"
        className={`badge tone-${tone}`}
        aria-expanded={open}
        aria-controls={id}
        onFocus={() => setFocus(true)}
        onBlur={() => (setFocus(false), setPinned(false))}
        onClick={() => setPinned(!pinned)}
        onKeyDown={(e) => e.key === "Escape" && (setPinned(false), setFocus(false), setHover(false))}
      >
        {pulse && <span className="dot pulse" />} {name}: {value}
      </button>
      {open && (
        <div
          ref={card}
          id={id}
          role="group"
          aria-label={`${name} details`}
          className="menu badge-card"
          data-testid={id}
          style={{ position: "fixed", left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? "visible" : "hidden" }}
        >
          {rows.map(([k, v]) => (
            <span key={k} className="row">
              <strong>{k}</strong> {v}
            </span>
          ))}
        </div>
      )}
    </span>
  );
}

export function StatusBadges() {
  const { node, media } = useNodeStatus();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(t);
  }, []);
  if (!node?.supported) return null;
  const shown = nodeBadge(node, Math.max(now, Date.now()));
  const nodeRows: [string, ReactNode][] = [
    ["State", <span title={`State ${node.state ?? "unknown"}`} data-testid="node-state">{nodeStateName(node.state)}</span>],
    ["RPC Port", `:${node.rpcPort}`],
    ["Node ID", node.nodeId || "—"],
    ["Host ID", <>{node.hostId || "—"} {node.hostIdActive && <span className="badge">ACTIVE</span>}</>],
  ];
  if (node.polledAt != null) nodeRows.push(["Last answer", shown.age ?? "none yet"]);
  if (shown.stale) nodeRows.push(["Status", <span className="error">Stale: the node's RPC gives no answer; the status above is its last known one</span>]);
  if (node.lastError) nodeRows.push(["Error", <span className="error">{node.lastError}</span>]);
  const m = media;
  const notInstalled = m?.installed === false;
  const mediaRows: [string, ReactNode][] = [
    ["Boot Addr", m?.bootAddr ?? "—"],
    ["RPC Port", m?.rpcPort ? `:${m.rpcPort}` : "—"],
    ["Root Dir", m?.rootDir ?? "—"],
  ];
  if (notInstalled) mediaRows.push(["Library", <span className="error">The media server is not installed with this launcher</span>]);
  if (m?.lastError) mediaRows.push(["Error", <span className="error">{m.lastError}</span>]);
  const mediaValue = notInstalled ? "NOT INSTALLED" : m?.lastError ? "ERROR" : m?.started ? "ON" : "WAITING";
  const mediaTone = notInstalled || m?.lastError ? "error" : m?.started ? "success" : "muted";
  return (
    <div className="row" data-testid="status-badges">
      <Badge name="Chain" value={shown.value} tone={shown.tone} pulse={!shown.stale && node.status === "STABLE"} rows={nodeRows} />
      <Badge name="Media" value={mediaValue} tone={mediaTone} pulse={!notInstalled && !m?.lastError && !!m?.started} rows={mediaRows} />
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
            <h2 className="footer-heading">{title}</h2>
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
  return <Toaster position="top-center" theme={theme} />;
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
