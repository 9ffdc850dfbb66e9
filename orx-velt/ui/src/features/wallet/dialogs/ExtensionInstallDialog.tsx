// The prompt to install the wallet extension.
import { config } from "../../../shared/config";
import { openExternal } from "../../../shared/native/bridge";
import { Modal } from "../../../shared/components/ui";

export function ExtensionInstallDialog() {
  return (
    <Modal label="Wallet Extension Required">
      <h2>Wallet Extension Required</h2>
      <p>Install the Ormix Wallet browser extension to access Web3 features.</p>
      <ol>
        <li>Add Ormix Wallet to your browser</li>
        <li>Reload this page after installation</li>
        <li>Connect and start using Web3 features</li>
      </ol>
      <button className="primary" onClick={() => openExternal(config.walletExtensionUrl)}>Add to Chrome — It's Free</button>
      <small className="muted">Refresh this page after installation to connect</small>
    </Modal>
  );
}
