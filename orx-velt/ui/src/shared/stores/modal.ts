// The open dialog: its kind and parameters, one at a time (ModalHost shows
// it).
import { create } from "zustand";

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

export const useModalStore = create<ModalState>((set) => ({
  modal: null,
  open: (type, params = {}) => set({ modal: { type, params } }),
  close: () => set({ modal: null }),
}));
