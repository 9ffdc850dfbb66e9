// Shows the open dialog of the modal store: each kind's view from the
// features (one that fails to render shows its error instead).
import { useEffect, useState, type ComponentType } from "react";
import { useModalStore, type ModalKind, type ModalParams } from "./shared/stores/modal";
import { dialogClosed } from "./shared/lib/typeAhead";
import { config } from "./shared/config";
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

/**
 * How long each dialog's showing is held back after it opens, in
 * milliseconds: a setting of the checks (`dialogHoldMs` in the page's
 * settings, at most 10 s: longer than the page's wait for a dialog, see
 * shared/lib/typeAhead), so that the keys typed at once after the click
 * meet a dialog that comes late, as on a busy machine. None elsewhere.
 */
const MAX_TEST_HOLD_MS = 10_000;
function testHoldMs(): number {
  const v = (config as { dialogHoldMs?: unknown }).dialogHoldMs;
  return typeof v === "number" && v > 0 && v <= MAX_TEST_HOLD_MS ? v : 0;
}

/** Whether the newly opened dialog is still held back (see testHoldMs); a dialog of the same kind with other parameters is not. */
function useHeldBack(modal: { type: ModalKind } | null): boolean {
  const [hold] = useState(testHoldMs);
  const [shown, setShown] = useState<ModalKind | null>(hold ? null : (modal?.type ?? null));
  const type = modal?.type ?? null;
  useEffect(() => {
    if (!hold || type === null) return setShown(type);
    const t = setTimeout(() => setShown(type), hold);
    return () => clearTimeout(t);
  }, [hold, type]);
  return hold > 0 && type !== null && shown !== type;
}

/** Shows the one open modal; while open the page body does not scroll. */
export function ModalHost() {
  const modal = useModalStore((s) => s.modal);
  const held = useHeldBack(modal);
  const View = modal ? VIEWS[modal.type] : undefined;
  // A kind without a view never takes the focus: nothing is held for it.
  useEffect(() => {
    if (modal && !View) dialogClosed();
  }, [modal, View]);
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
  if (!modal || !View || held) return null;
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
