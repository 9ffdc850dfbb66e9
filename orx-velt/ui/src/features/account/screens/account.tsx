import { useEffect, useRef, useState } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { useAuthStore } from "../../auth/store";
import { openSignIn } from "../../auth/session";
import { isDesktop } from "../../../shared/native/bridge";
import { formatLastPlayed, formatPlayTime, formatSize, shortAddress } from "../../../shared/lib/format";
import { machinePlatform, supportsHere } from "../../../shared/lib/platform";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { useServiceStore } from "../../../shared/stores/service";
import { GameActionButton } from "../../games/components/GameAction";
import { usePurchases } from "../../games/hooks";
import type { GameSummary, PlayableInfo } from "../../games/rules";
import { FilterChips, FilterColumn, useBrowseFilters } from "../../storefront/screens/storefront";
import { CopyButton, MenuButton } from "../../../shared/components/ui";
import { balances } from "../../wallet/evm";
import { disconnectWallet, useExtensionDetected, useWalletSource } from "../../wallet/wallet";
import { TOKENS } from "../../wallet/dialogs/wallet";

const LIB_SORTS: [string, string, boolean][] = [["purchased", "Recently purchased", false], ["recentlyPlayed", "Recently played", true], ["alpha_asc", "Alphabetical: A–Z", false], ["alpha_desc", "Alphabetical: Z–A", false], ["playtime", "Playtime", true]];

/** "More options": the game page and the game's community. */
export function MoreMenu({ slug }: { slug: string }) {
  return (
    <MenuButton label="More options" content="⋯">
      <Link role="menuitem" to={`/games/${slug}`}>Game Page</Link>
      <Link role="menuitem" to={`/games/${slug}/community`}>Community</Link>
    </MenuButton>
  );
}

function LibraryRow({ game }: { game: GameSummary }) {
  const desktop = isDesktop();
  const p = usePurchases();
  const platform = machinePlatform();
  const here = desktop && supportsHere(game.platforms, platform);
  const info = useQuery<PlayableInfo>("libraryEntries.getPlayableInfo", here && p.ownsPlatform(game._id, platform) ? { gameId: game._id, platform } : "skip");
  const ach = useQuery<unknown[] | null>("achievements.listBySlug", desktop ? { slug: game.slug } : "skip");
  const total = ach?.length ?? 0;
  const inst = info?.install;
  return (
    <tr>
      <td>
        <Link to={`/games/${game.slug}`} className="row">
          <img src={assetUrl(game.thumbnailUrl)} width={40} height={53} className="cover" style={{ width: 40 }} alt="" />
          <span className="col" style={{ gap: 0 }}><strong>{game.title}</strong><small className="muted">{(game.genres ?? []).slice(0, 3).join(" · ")}</small></span>
        </Link>
      </td>
      <td>{desktop && total > 0 ? <span>0 / {total} <span className="progress" style={{ display: "inline-block", width: 60 }}><div style={{ width: "0%" }} /></span></span> : "—"}</td>
      <td>{inst?.playtimeSeconds != null ? formatPlayTime(inst.playtimeSeconds) : "—"}</td>
      <td>{inst?.lastPlayedAt ? formatLastPlayed(inst.lastPlayedAt) : "—"}</td>
      <td>{inst?.installed && info?.build ? formatSize(info.build.installSize) : "—"}</td>
      <td className="row"><GameActionButton game={game} compact /> <MoreMenu slug={game.slug} /></td>
    </tr>
  );
}

export function LibraryPage() {
  const f = useBrowseFilters();
  const desktop = isDesktop();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const access = useServiceStore((s) => s.access); // without an access token the library would look empty
  const [, setSp] = useSearchParams();
  const offered = LIB_SORTS.filter((s) => !s[2] || desktop);
  const order = offered.some((s) => s[0] === f.sp.get("order")) ? f.sp.get("order")! : "purchased";
  const list = f.sp.get("view") === "list";
  const args = { sort: order, ...(f.genres.length ? { genres: f.genres } : {}), ...(f.platforms.length ? { platforms: f.platforms } : {}) };
  const { results, status, loadMore } = usePaginatedQuery<GameSummary>("purchases.listMyLibrary", signedIn ? args : "skip", 24);
  const filtered = f.genres.length > 0 || f.platforms.length > 0;
  return (
    <div className="col" data-testid="library">
      <h1>My <em>Game Library</em></h1>
      <div className="row">
        <select aria-label="Sort" value={order} onChange={(e) => f.edit((n) => (e.target.value === "purchased" ? n.delete("order") : n.set("order", e.target.value)))}>
          {offered.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
        <button aria-pressed={!list} onClick={() => f.edit((n) => n.delete("view"))}>Grid</button>
        <button aria-pressed={list} onClick={() => f.edit((n) => n.set("view", "list"))}>List</button>
      </div>
      <FilterChips f={f} withPrice={false} />
      <div className="row" style={{ alignItems: "flex-start", flexWrap: "nowrap" }}>
        <FilterColumn f={f} withPrice={false} />
        <div style={{ flex: 1 }}>
          {status === "LoadingFirstPage" ? (
            <div className="grid">{Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton cover" />)}</div>
          ) : results.length === 0 ? (
            access ? (
              <p className="error" data-testid="library-access-problem">{access.text}</p>
            ) : (
              <p className="muted">{filtered ? "No games in your library match these filters." : "You don't own any games yet."}</p>
            )
          ) : list ? (
            <table>
              <thead><tr><th>Game</th><th>Achievements</th><th>Time Played</th><th>Last Played</th><th>Size</th><th /></tr></thead>
              <tbody>{results.map((g) => <LibraryRow key={g._id} game={g} />)}</tbody>
            </table>
          ) : (
            <div className="grid">
              {results.map((g) => (
                <div key={g._id} className="card col">
                  <Link to={`/games/${g.slug}`}>
                    <img className="cover" src={assetUrl(g.thumbnailUrl)} alt={g.title} />
                    <strong>{g.title}</strong>
                  </Link>
                  <div className="row"><GameActionButton game={g} compact /> <MoreMenu slug={g.slug} /></div>
                </div>
              ))}
            </div>
          )}
          {status === "CanLoadMore" && <button onClick={() => loadMore(24)}>Load more</button>}
        </div>
      </div>
      <span hidden>{String(setSp === undefined)}</span>
    </div>
  );
}

export function WalletCard() {
  const client = useBackend();
  const open = useModalStore((s) => s.open);
  const modal = useModalStore((s) => s.modal);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const profileAddr = useAuthStore((s) => s.user?.walletAddress);
  const stored = useWalletStore((s) => s.walletAddress);
  const address = stored ?? profileAddr ?? null;
  const src = useWalletSource();
  const ext = useExtensionDetected();
  const [locked, setLocked] = useState(false);
  const desktop = isDesktop();
  useEffect(() => {
    if (!desktop || !signedIn || !address) return;
    (async () => {
      const u = await src.isUnlocked().catch(() => false);
      if (u) return setLocked(false);
      const a = await src.tryAutoUnlock().catch(() => null);
      setLocked(!a);
    })();
  }, [modal, address, signedIn]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!signedIn)
    return (
      <div className="card col">
        <h2>Sign In First</h2>
        <p>You need to be signed in before connecting your wallet.</p>
        <button className="primary" onClick={openSignIn}>Sign In</button>
      </div>
    );
  const connectOrSwitch = (kind: "ConnectWallet" | "WalletSetup") => (desktop ? open(kind) : ext === false ? open("ExtensionInstall") : open("ConnectWallet"));
  if (!address)
    return (
      <div className="card col">
        <h2>Connect Your Wallet</h2>
        <p>Access your NFTs, transaction history, and in-game items.</p>
        <button className="primary" onClick={() => connectOrSwitch("ConnectWallet")}>Connect Wallet</button>
        <small className="muted">Key encrypted locally · Never sent to servers</small>
      </div>
    );
  return (
    <div className="card col" data-testid="wallet-card">
      <small className="muted">Wallet Address</small>
      <div className="row"><code>{shortAddress(address)}</code> <CopyButton text={address} /></div>
      {desktop && locked && (
        <div className="row">
          <strong>Wallet locked</strong> <span className="muted">Unlock to sign transactions.</span>
          <button onClick={() => open("ConnectWallet")}>Unlock</button>
        </div>
      )}
      <div className="row">
        <button onClick={() => connectOrSwitch("WalletSetup")}>Switch Wallet</button>
        <button onClick={() => void disconnectWallet(client)}>Disconnect</button>
      </div>
      <small className="muted">Encrypted with your password · Never sent to any server</small>
    </div>
  );
}

export function ConnectWalletPage() {
  return (
    <div className="col" style={{ maxWidth: 560 }}>
      <h1>Wallet</h1>
      <p>Connect your wallet to manage your account and access your purchases.</p>
      <WalletCard />
    </div>
  );
}

function PriceCell({ symbol }: { symbol: string }) {
  const p = useQuery<{ usdPrice: number } | null>("tokens.getPriceBySymbol", { symbol });
  return <>{p?.usdPrice != null ? `$${p.usdPrice.toFixed(5)}` : "—"}</>;
}

export function MyWalletPage() {
  const init = useAuthStore((s) => s.isInitialized);
  const hydrated = useWalletStore((s) => s.hydrated);
  const stored = useWalletStore((s) => s.walletAddress);
  const profileAddr = useAuthStore((s) => s.user?.walletAddress);
  const address = stored ?? profileAddr ?? null;
  const open = useModalStore((s) => s.open);
  const [bal, setBal] = useState<{ pol: number; ormix: number } | null>(null);
  const [balError, setBalError] = useState<string | null>(null);
  const [balRound, setBalRound] = useState(0);
  const seq = useRef(0);
  const pol = useQuery<{ usdPrice: number } | null>("tokens.getPriceBySymbol", { symbol: "POL" });
  const orm = useQuery<{ usdPrice: number } | null>("tokens.getPriceBySymbol", { symbol: "ORMIX" });
  useEffect(() => {
    if (!address) return;
    const n = ++seq.current;
    setBal(null);
    setBalError(null);
    // A failed read is shown as such, never as a balance of 0.
    balances(address).then(
      (b) => n === seq.current && setBal(b),
      (e) => n === seq.current && setBalError(e instanceof Error && e.message ? e.message : "The chain could not be read"),
    );
    return () => void seq.current++;
  }, [address, balRound]);
  const ready = init && hydrated;
  return (
    <div className="col" data-testid="my-wallet">
      <h1>My <em>Wallet</em></h1>
      <p>Manage the wallet linked to your account — copy your address, switch wallets, or disconnect.</p>
      <WalletCard />
      <table>
        <thead><tr><th>Asset</th><th>Price</th><th>Balance</th><th>Value</th><th>Actions</th></tr></thead>
        <tbody>
          {!ready ? (
            [0, 1].map((i) => <tr key={i}><td colSpan={5}><div className="skeleton" style={{ height: 24 }} /></td></tr>)
          ) : !address ? (
            <tr><td colSpan={5}>Connect your wallet to view token balances.</td></tr>
          ) : balError ? (
            <tr>
              <td colSpan={5} role="alert" data-testid="balance-error">
                <span className="error">Balances could not be read: {balError}</span>{" "}
                <button onClick={() => setBalRound((r) => r + 1)}>Retry</button>
              </td>
            </tr>
          ) : (
            TOKENS.map((t) => {
              const b = bal ? (t.symbol === "POL" ? bal.pol : bal.ormix) : null;
              const price = (t.symbol === "POL" ? pol : orm)?.usdPrice;
              return (
                <tr key={t.symbol}>
                  <td className="row"><img src={t.icon} width={20} alt="" /> {t.symbol}</td>
                  <td><PriceCell symbol={t.symbol} /></td>
                  <td data-testid={`balance-${t.symbol}`}>{b == null ? "—" : Number(b.toFixed(4))}</td>
                  <td>{b != null && price != null ? `$${(b * price).toFixed(2)}` : "—"}</td>
                  <td><button onClick={() => open("SendToken", { token: t.symbol })}>Send</button></td>
                </tr>
              );
            })
          )}
        </tbody>
      </table>
      <small className="muted">Balances are read from the chain; prices are refreshed every 12 hours; USD values are estimates.</small>
    </div>
  );
}
