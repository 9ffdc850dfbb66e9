// The application's header: the menus, the account widget, the drawer and
// the language picker.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Link, useLocation } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { config } from "../../config";
import { shownName, useAuthStore } from "../../../features/auth/store";
import { signOut } from "../../../features/auth/session";
import { isDesktop, openExternal } from "../../native/bridge";
import { shortAddress } from "../../lib/format";
import { LANGUAGES } from "../../i18n";
import { useModalStore } from "../../stores/modal";
import { useWalletStore } from "../../stores/persisted";
import { CopyButton, MenuButton, useDialogFocus } from "../ui";
import { Flag, Icon, type IconName } from "../icons";
import { ChatButton } from "../../../features/social/components/ChatButton";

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
  const letter = ((user && shownName(user)[0]) || "?").toUpperCase();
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
          <strong>{shownName(user)}</strong>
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

/**
 * The navigation of a narrow window, a modal dialog over the page: focus
 * moves into it, Tab stays inside while it is open, Escape, the close
 * button and the backdrop close it, and focus returns to the menu button.
 */
function Drawer({ id, onClose }: { id: string; onClose(): void }) {
  const { user, isAuthenticated } = useAuthStore();
  const open = useModalStore((s) => s.open);
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onClose);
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
      <div className="drawer col" id={id} role="dialog" aria-modal="true" aria-label="Menu" ref={ref} tabIndex={-1}>
        <div className="row" style={{ justifyContent: "space-between" }}>
          <img src="/assets/ormix-round.png" width={32} height={32} alt="Ormix" />
          <button className="ghost" aria-label="Close menu" onClick={onClose}><Icon name="close" /></button>
        </div>
        <strong>Welcome</strong>
        <span className="muted">Discover, Sell, and Collect NFTs</span>
        {isAuthenticated && user ? (
          <div className="row">
            <Avatar /> <span>{shownName(user)}</span> <span className="muted">{user.email}</span>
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
      </div>
    </>
  );
}

export function Header() {
  const [drawer, setDrawer] = useState(false);
  const drawerId = useId();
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
        <button
          className="ghost nav-narrow"
          aria-label="Open menu"
          aria-haspopup="dialog"
          aria-expanded={drawer}
          aria-controls={drawer ? drawerId : undefined}
          onClick={() => setDrawer(true)}
        >
          <Icon name="menu" />
        </button>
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
      {drawer && <Drawer id={drawerId} onClose={() => setDrawer(false)} />}
    </header>
  );
}
