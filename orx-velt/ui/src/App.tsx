// The application: the session's effects, the frame (header, footer, dialogs,
// toasts) and the routes, one page component per route; a page that fails to
// render shows its error in the main area and the frame stays, a header or
// footer that fails shows its error in its own place, a notice that fails is
// dropped, and anything else that fails says so in place of the window.
import { BrowserRouter, Route, Routes } from "react-router-dom";
import { WalletProfileSync } from "./features/wallet/wallet";
import { AppToaster, ScrollWatcher, ThemeApplier } from "./shared/components/shell/appEffects";
import { Footer } from "./shared/components/shell/Footer";
import { Header } from "./shared/components/shell/Header";
import { RequireAuth, RequireRole } from "./shared/components/shell/guards";
import { Background } from "./shared/components/Background";
import { ServiceGate } from "./shared/components/service";
import { ErrorBoundary, FrameBoundary, NoticeBoundary, PageBoundary, WindowError } from "./shared/components/shell/PageBoundary";
import { ModalHost } from "./ModalHost";
import { BrowsePage } from "./features/storefront/screens/BrowsePage";
import { GamesPage } from "./features/storefront/screens/GamesPage";
import { HomePage } from "./features/storefront/screens/HomePage";
import { GameAchievementsTab } from "./features/games/screens/GameAchievementsTab";
import { GameCommunityTab } from "./features/games/screens/GameCommunityTab";
import { GameFaqsTab } from "./features/games/screens/GameFaqsTab";
import { GameOverviewTab } from "./features/games/screens/GameOverviewTab";
import { GamePageFrame } from "./features/games/screens/GamePageFrame";
import { ConnectWalletPage } from "./features/account/screens/ConnectWalletPage";
import { LibraryPage } from "./features/account/screens/LibraryPage";
import { MyWalletPage } from "./features/account/screens/MyWalletPage";
import { AccountLayout } from "./features/account/screens/AccountLayout";
import { CartPage } from "./features/account/screens/CartPage";
import { EmptyPage } from "./features/account/screens/EmptyPage";
import { PointsPage } from "./features/account/screens/PointsPage";
import { ProfilePage } from "./features/account/screens/ProfilePage";
import { PurchasesPage } from "./features/account/screens/PurchasesPage";
import { WishlistPage } from "./features/account/screens/WishlistPage";
import { AuctionPage } from "./features/market/screens/AuctionPage";
import { DropsPage } from "./features/market/screens/DropsPage";
import { LandCollectionPage } from "./features/market/screens/LandCollectionPage";
import { LandNftPage } from "./features/market/screens/LandNftPage";
import { LandProjectPage } from "./features/market/screens/LandProjectPage";
import { MarketPage } from "./features/market/screens/MarketPage";
import { MarketplaceLanding } from "./features/market/screens/MarketplaceLanding";
import { MyNftPage } from "./features/market/screens/MyNftPage";
import { MyNftsPage } from "./features/market/screens/MyNftsPage";
import { StaticCollectionPage } from "./features/market/screens/StaticCollectionPage";
import { StaticNftPage } from "./features/market/screens/StaticNftPage";
import { StaticProjectPage } from "./features/market/screens/StaticProjectPage";
import { TradeHistoryPage } from "./features/market/screens/TradeHistoryPage";
import { CommunityHeading } from "./features/community/screens/CommunityHeading";
import { CommunityPage } from "./features/community/screens/CommunityPage";
import { AddGamePage } from "./features/developer/screens/AddGamePage";
import { ApiTokensPage } from "./features/developer/screens/ApiTokensPage";
import { DeveloperGames } from "./features/developer/screens/DeveloperGames";
import { DeveloperLayout } from "./features/developer/screens/DeveloperLayout";
import { DeveloperOverview } from "./features/developer/screens/DeveloperOverview";
import { DeveloperSignUpPage } from "./features/developer/screens/DeveloperSignUpPage";
import { DesktopOnly } from "./features/developer/components/DesktopOnly";
import { GameEditorPage } from "./features/developer/screens/GameEditorPage";
import { AdminCatalogue } from "./features/admin/screens/AdminCatalogue";
import { AdminDevelopers } from "./features/admin/screens/AdminDevelopers";
import { AdminDlcList } from "./features/admin/screens/AdminDlcList";
import { AdminDlcReview } from "./features/admin/screens/AdminDlcReview";
import { AdminFeatured } from "./features/admin/screens/AdminFeatured";
import { AdminGameReview } from "./features/admin/screens/AdminGameReview";
import { AdminLayout } from "./features/admin/screens/AdminLayout";
import { AdminOverview } from "./features/admin/screens/AdminOverview";
import { AdminPromoted } from "./features/admin/screens/AdminPromoted";
import { AdminRefundReview } from "./features/admin/screens/AdminRefundReview";
import { AdminRefunds } from "./features/admin/screens/AdminRefunds";
import { BroadcastPage } from "./features/info/screens/BroadcastPage";
import { ContactPage } from "./features/info/screens/ContactPage";
import { ExchangePage } from "./features/info/screens/ExchangePage";
import { ExtensionPage } from "./features/info/screens/ExtensionPage";
import { FloatingDm, NewMessageToast } from "./features/social/components/messageNotices";
import { SessionEffects } from "./SessionEffects";

export function App() {
  return (
    <BrowserRouter>
      <ErrorBoundary fallback={(error) => <WindowError error={error} />}>
      <SessionEffects />
      <WalletProfileSync />
      <ScrollWatcher />
      <ThemeApplier />
      <Background />
      <a className="skip-link" href="#main" onClick={(e) => (e.preventDefault(), document.getElementById("main")?.focus())}>Skip to content</a>
      <FrameBoundary part="header"><Header /></FrameBoundary>
      <main className="main" id="main" tabIndex={-1}>
        <ServiceGate>
        <PageBoundary>
        <Routes>
          <Route path="/" element={<HomePage />} />
          <Route path="/browse" element={<BrowsePage />} />
          <Route path="/games" element={<GamesPage />} />
          <Route path="/games/:gameId" element={<GamePageFrame />}>
            <Route index element={<GameOverviewTab />} />
            <Route path="community" element={<GameCommunityTab />} />
            <Route path="faqs" element={<GameFaqsTab />} />
            <Route path="achievements" element={<GameAchievementsTab />} />
          </Route>
          <Route path="/connect-wallet" element={<ConnectWalletPage />} />
          <Route path="/account" element={<RequireAuth />}>
            <Route element={<AccountLayout />}>
              <Route index element={<ProfilePage />} />
              <Route path="profile" element={<ProfilePage />} />
              <Route path="points" element={<PointsPage />} />
              <Route path="transactions" element={<PurchasesPage />} />
              <Route path="library" element={<LibraryPage />} />
              <Route path="wishlist" element={<WishlistPage />} />
              <Route path="cart" element={<CartPage />} />
              <Route path="wallet" element={<MyWalletPage />} />
              <Route path="wallet/nft" element={<MyNftsPage />} />
              <Route path="wallet/nft/:nftId" element={<MyNftPage />} />
              <Route path="wallet/history" element={<TradeHistoryPage />} />
              <Route path="wallet/bid" element={<EmptyPage />} />
              <Route path="wallet/won" element={<EmptyPage />} />
              <Route path="wallet/sale" element={<EmptyPage />} />
            </Route>
          </Route>
          <Route path="/marketplace" element={<MarketplaceLanding />} />
          <Route path="/marketplace/market" element={<MarketPage />} />
          <Route path="/marketplace/market/:auctionIdx" element={<AuctionPage />} />
          <Route path="/marketplace/drops" element={<DropsPage />} />
          <Route path="/marketplace/drops/land" element={<LandProjectPage />} />
          <Route path="/marketplace/drops/land/:collectionId" element={<LandCollectionPage />} />
          <Route path="/marketplace/drops/land/:collectionId/:tokenId" element={<LandNftPage />} />
          <Route path="/marketplace/drops/projects/:projectId" element={<StaticProjectPage />} />
          <Route path="/marketplace/drops/projects/:projectId/:collectionId" element={<StaticCollectionPage />} />
          <Route path="/marketplace/drops/projects/:projectId/:collectionId/:tokenId" element={<StaticNftPage />} />
          <Route path="/community" element={<CommunityPage />} />
          {[["screenshots", "Screenshots"], ["artwork", "Artwork"], ["broadcast", "Broadcast"], ["guides", "Guides"], ["reviews", "Reviews"]].map(([p, t]) => (
            <Route key={p} path={`/community/${p}`} element={<CommunityHeading title={t} />} />
          ))}
          <Route path="/developer/request" element={<DeveloperSignUpPage />} />
          <Route path="/developer" element={<RequireRole roles={["developer", "admin"]} />}>
            <Route element={<DeveloperLayout />}>
              <Route index element={<DeveloperOverview />} />
              <Route path="games" element={<DeveloperGames />} />
              <Route path="api-tokens" element={<ApiTokensPage />} />
              <Route path="add" element={<AddGamePage />} />
            </Route>
            <Route path="games/:gameId" element={<DesktopOnly><GameEditorPage /></DesktopOnly>} />
          </Route>
          <Route path="/dashboard" element={<RequireRole roles={["admin"]} />}>
            <Route element={<AdminLayout />}>
              <Route index element={<AdminOverview />} />
              <Route path="games" element={<AdminCatalogue />} />
              <Route path="review/:gameId" element={<AdminGameReview />} />
              <Route path="featured" element={<AdminFeatured />} />
              <Route path="promoted" element={<AdminPromoted />} />
              <Route path="developers" element={<AdminDevelopers />} />
              <Route path="refunds" element={<AdminRefunds />} />
              <Route path="refunds/:refundId" element={<AdminRefundReview />} />
              <Route path="dlc" element={<AdminDlcList />} />
              <Route path="dlc/:dlcId" element={<AdminDlcReview />} />
            </Route>
          </Route>
          <Route path="/exchange" element={<ExchangePage />} />
          <Route path="/extension" element={<ExtensionPage />} />
          <Route path="/contact" element={<ContactPage />} />
          <Route path="/broadcast" element={<BroadcastPage />} />
        </Routes>
        </PageBoundary>
        </ServiceGate>
      </main>
      <FrameBoundary part="footer"><Footer /></FrameBoundary>
      <ModalHost />
      <NoticeBoundary><NewMessageToast /></NoticeBoundary>
      <NoticeBoundary><FloatingDm /></NoticeBoundary>
      <AppToaster />
      </ErrorBoundary>
    </BrowserRouter>
  );
}
