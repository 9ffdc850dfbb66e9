// The page that asks the user to connect a wallet.
import { WalletCard } from "../components/WalletCard";

export function ConnectWalletPage() {
  return (
    <div className="col" style={{ maxWidth: 560 }}>
      <h1>Wallet</h1>
      <p>Connect your wallet to manage your account and access your purchases.</p>
      <WalletCard />
    </div>
  );
}
