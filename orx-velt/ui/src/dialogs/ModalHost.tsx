import { useEffect, type ComponentType } from "react";
import { useModalStore, type ModalKind, type ModalParams } from "../stores/modal";
import { AuthDialog, LoginRequiredDialog } from "./auth";
import { DeviceNotSupportedDialog, InstallGameDialog, MobileQrDialog, OpenLauncherDialog } from "./launcher";
import { ConnectWalletDialog, ExtensionInstallDialog, SendTokenDialog, TxConfirmDialog, WalletSetupDialog } from "./wallet";
import { PurchaseGameDialog, PurchaseWithOrmixDialog } from "./purchase";
import { EditProfileDialog, NotificationSettingsDialog, PreferencesDialog, TransactionDetailDialog } from "../screens/accountPages";
import { AuthorInfoDialog, CommunicationPanel } from "../social/panel";
import { CreatePostDialog, EditPostDialog, JoinClubDialog, PostDetailDialog } from "../community/posts";
import { NFTBidDialog, NFTClaimSuccessBidDialog, NFTSaleCancelDialog, NFTSalePostDialog, NFTSwitchPlayDialog, NFTTransferDialog, NFTWithdrawBidDialog } from "../market/dialogs";
import { DeveloperRequestDialog } from "../developer/portal";
import { ContactDialog, PrivacyDialog, TermsDialog } from "../info/pages";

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
  return View ? <View key={modal.type} params={modal.params} /> : null;
}
