// The application's footer, with the theme picker.
import { type ReactNode } from "react";
import { Link } from "react-router-dom";
import { config } from "../../config";
import { openExternal } from "../../native/bridge";
import { useModalStore } from "../../stores/modal";
import { useThemeStore, type Theme } from "../../stores/persisted";
import { Icon, type IconName } from "../icons";
import { StatusBadges } from "./StatusBadges";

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
