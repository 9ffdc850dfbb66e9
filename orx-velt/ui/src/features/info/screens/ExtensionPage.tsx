// The wallet extension's page.
import { config } from "../../../shared/config";
import { isDesktop } from "../../../shared/native/bridge";
import { useExtensionDetected } from "../../wallet/wallet";

export function ExtensionPage() {
  const ext = useExtensionDetected();
  if (isDesktop())
    return (
      <div className="card col" data-testid="extension-page">
        <h1>Browser Only</h1>
        <p>The Ormix Wallet Extension is a browser extension for Chrome. It cannot be used in the launcher; install it from the extension store in your browser.</p>
      </div>
    );
  return (
    <div className="col" data-testid="extension-page">
      <h1>Ormix Wallet <em>Extension</em></h1>
      <p>The official browser extension for the Ormix ecosystem. Manage your assets, trade NFTs, and connect to games — all from your browser.</p>
      {ext ? (
        <div className="card col"><strong>Ormix Wallet is installed and ready to use.</strong><small>v : {config.walletExtensionId}</small></div>
      ) : (
        <div className="col">
          <a className="badge" href={config.walletExtensionUrl + config.walletExtensionId} target="_blank" rel="noopener noreferrer">Install Ormix Wallet Extension</a>
          <small className="muted">Available for Chrome and Chromium-based browsers</small>
        </div>
      )}
      <div className="grid">
        <div className="card col"><strong>Instant Transactions</strong><small>Send tokens and sign purchases in seconds.</small></div>
        <div className="card col"><strong>Secure &amp; Non-Custodial</strong><small>Your keys stay in your browser, encrypted.</small></div>
        <div className="card col"><strong>Game Integration</strong><small>Use your NFTs and tokens inside partner games.</small></div>
      </div>
    </div>
  );
}
