// Shows the open dialog of the modal store: each kind's view from the
// features (one that fails to render shows its error instead).
import { useEffect, type ComponentType } from "react";
import { useModalStore, type ModalKind, type ModalParams } from "./shared/stores/modal";
import { Modal } from "./shared/components/ui";
import { ErrorBoundary } from "./shared/components/shell/PageBoundary";
import { AuthDialog, LoginRequiredDialog } from "./features/auth/dialogs/auth";
import { DeviceNotSupportedDialog, InstallGameDialog, MobileQrDialog, OpenLauncherDialog } from "./features/games/dialogs/launcher";
import { ConnectWalletDialog } from "./features/wallet/dialogs/ConnectWalletDialog";
import { ExtensionInstallDialog } from "./features/wallet/dialogs/ExtensionInstallDialog";
import { SendTokenDialog } from "./features/wallet/dialogs/SendTokenDialog";
import { TxConfirmDialog } from "./features/wallet/dialogs/TxConfirmDialog";
import { WalletSetupDialog } from "./features/wallet/dialogs/WalletSetupDialog";
import { PurchaseGameDialog, PurchaseWithOrmixDialog } from "./features/games/dialogs/purchase";
import { EditProfileDialog } from "./features/account/dialogs/EditProfileDialog";
import { NotificationSettingsDialog, PreferencesDialog } from "./features/account/dialogs/comingSoon";
import { TransactionDetailDialog } from "./features/account/dialogs/TransactionDetailDialog";
import { AuthorInfoDialog } from "./features/social/dialogs/AuthorInfoDialog";
import { CommunicationPanel } from "./features/social/components/CommunicationPanel";
import { CreatePostDialog, EditPostDialog, JoinClubDialog } from "./features/community/dialogs/postDialogs";
import { PostDetailDialog } from "./features/community/dialogs/PostDetailDialog";
import { NFTBidDialog, NFTClaimSuccessBidDialog, NFTSaleCancelDialog, NFTSalePostDialog, NFTSwitchPlayDialog, NFTTransferDialog, NFTWithdrawBidDialog } from "./features/market/dialogs/nft";
import { DeveloperRequestDialog } from "./features/developer/dialogs/DeveloperRequestDialog";
import { ContactDialog, PrivacyDialog, TermsDialog } from "./features/info/dialogs/legal";

const VIEWS: Partial<Record<ModalKind, ComponentType<{ params: ModalParams }>>> = {
  Auth: AuthDialog,
  LoginRequired: LoginRequiredDialog,
  InstallGame: InstallGameDialog,
  OpenLauncher: OpenLauncherDialog,
  DeviceNotSupported: DeviceNotSupportedDialog,
  MobileQr: MobileQrDialog,
  ConnectWallet: ConnectWalletDialog,
  WalletSetup: WalletSetupDialog,
  TxConfirm: TxConfirmDialog,
  SendToken: SendTokenDialog,
  ExtensionInstall: ExtensionInstallDialog,
  PurchaseGame: PurchaseGameDialog,
  PurchaseWithOrmix: PurchaseWithOrmixDialog,
  EditProfile: EditProfileDialog,
  NotificationSettings: NotificationSettingsDialog,
  Preferences: PreferencesDialog,
  TransactionDetail: TransactionDetailDialog,
  CommunicationPanel: CommunicationPanel,
  AuthorInfo: AuthorInfoDialog,
  PostDetail: PostDetailDialog,
  CreatePostModal: CreatePostDialog,
  EditPostModal: EditPostDialog,
  JoinClub: JoinClubDialog,
  NFTBid: NFTBidDialog,
  NFTSaleCancel: NFTSaleCancelDialog,
  NFTClaimSuccessBid: NFTClaimSuccessBidDialog,
  NFTWithdrawBid: NFTWithdrawBidDialog,
  NFTSalePost: NFTSalePostDialog,
  NFTTransfer: NFTTransferDialog,
  NFTSwitchPlay: NFTSwitchPlayDialog,
  DeveloperRequest: DeveloperRequestDialog,
  Privacy: PrivacyDialog,
  Terms: TermsDialog,
  Contact: ContactDialog,
};

/** Shows the one open modal; while open the page body does not scroll. */
export function ModalHost() {
  const modal = useModalStore((s) => s.modal);
  useEffect(() => {
    if (!modal) return;
    const body = document.body;
    const prev = { overflow: body.style.overflow, pad: body.style.paddingRight };
    const bar = window.innerWidth - document.documentElement.clientWidth;
    body.style.overflow = "hidden";
    if (bar > 0) body.style.paddingRight = `${bar}px`;
    return () => {
      body.style.overflow = prev.overflow;
      body.style.paddingRight = prev.pad;
    };
  }, [modal !== null]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!modal) return null;
  const View = VIEWS[modal.type];
  if (!View) return null;
  // A dialog that fails to render says so in a dialog of its own, which closes as any other.
  const failed = (e: Error) => (
    <Modal label="Dialog error">
      <div className="col" role="alert" data-testid="dialog-error">
        <h2>This dialog could not be shown</h2>
        <p>An error stopped it: {e.message || e.name}.</p>
      </div>
    </Modal>
  );
  return (
    <ErrorBoundary key={modal.type} fallback={failed}>
      <View params={modal.params} />
    </ErrorBoundary>
  );
}
