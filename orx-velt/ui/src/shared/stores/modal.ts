// The open dialog: its kind and parameters, one at a time (ModalHost shows
// it). The keys typed while a dialog opens are held for it until it has the
// focus (shared/lib/typeAhead).
import { create } from "zustand";
import { dialogClosed, dialogOpening } from "../lib/typeAhead";

export type ModalKind =
  | "ExtensionInstall" | "ConnectWallet" | "OpenLauncher" | "SearchModal" | "CreatePostModal"
  | "CreateHangoutPostModal" | "EditPostModal" | "FlagPostModal" | "DeviceNotSupported" | "InstallGame"
  | "WalletSetup" | "TxConfirm" | "SendToken" | "CommunicationPanel" | "LoginRequired" | "Auth" | "JoinClub"
  | "Privacy" | "Terms" | "Contact" | "MobileQr" | "PurchaseGame" | "PurchaseWithOrmix" | "TransactionDetail"
  | "NFTSaleCancel" | "NFTBid" | "NFTClaimSuccessBid" | "NFTWithdrawBid" | "NFTSalePost" | "NFTTransfer"
  | "NFTSwitchPlay" | "PostDetail" | "EditProfile" | "NotificationSettings" | "Preferences" | "AuthorInfo"
  | "DeveloperRequest";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type ModalParams = Record<string, any>;

interface ModalState {
  modal: { type: ModalKind; params: ModalParams } | null;
  open(type: ModalKind, params?: ModalParams): void;
  close(): void;
}

export const useModalStore = create<ModalState>((set, get) => ({
  modal: null,
  open: (type, params = {}) => {
    // The same kind open again with other parameters stays the dialog it is (its focus with it).
    if (get().modal?.type !== type) dialogOpening();
    set({ modal: { type, params } });
  },
  close: () => {
    dialogClosed();
    set({ modal: null });
  },
}));
