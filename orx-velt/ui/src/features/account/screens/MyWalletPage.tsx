// The user's wallet page: the wallet's POL and ORMIX balances read from the
// chain, with the tokens' dollar prices.
import { useEffect, useRef, useState } from "react";
import { useQuery } from "../../../shared/backend/react";
import { TokenPrice } from "../../../shared/lib/market";
import { useAuthStore } from "../../auth/store";
import { useModalStore } from "../../../shared/stores/modal";
import { useWalletStore } from "../../../shared/stores/persisted";
import { balances } from "../../wallet/evm";
import { TOKENS } from "../../wallet/dialogs/SendTokenDialog";
import { WalletCard } from "../components/WalletCard";

function PriceCell({ symbol }: { symbol: string }) {
  const p = useQuery("tokens.getPriceBySymbol", { symbol }, TokenPrice);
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
  const pol = useQuery("tokens.getPriceBySymbol", { symbol: "POL" }, TokenPrice);
  const orm = useQuery("tokens.getPriceBySymbol", { symbol: "ORMIX" }, TokenPrice);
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
