import { useEffect, useRef } from "react";
import { BrowserRouter, Route, Routes } from "react-router-dom";
import { toast } from "sonner";
import { useBackend } from "./backend/react";
import { browserSocialReturn, onAuthenticated, sessionBootstrap, setSessionBackend } from "./auth/session";
import { useAuthStore } from "./auth/store";
import { completeSignIn } from "./auth/session";
import { Channel, invoke, isDesktop, listen, type GameSessionEnded } from "./native/bridge";
import { useModalStore } from "./stores/modal";
import { useRunningStore } from "./stores/persisted";
import { WalletProfileSync } from "./wallet/wallet";
import { AppToaster, Footer, Header, RequireAuth, ScrollWatcher, ThemeApplier } from "./components/shell";
import { Background } from "./components/Background";
import { ModalHost } from "./dialogs/ModalHost";
import { BrowsePage, GamesPage, HomePage } from "./screens/storefront";
import { GameAchievementsTab, GameCommunityTab, GameFaqsTab, GameOverviewTab, GamePageFrame } from "./screens/game";
import { ConnectWalletPage, LibraryPage, MyWalletPage } from "./screens/account";

function SessionEffects() {
  const client = useBackend();
  const once = useRef(false);
  useEffect(() => {
    if (once.current) return;
    once.current = true;
    setSessionBackend(client);
    sessionBootstrap();
    if (!isDesktop()) void browserSocialReturn();
  }, [client]);
  useEffect(() => {
    const onSocial = (e: Event) => {
      const t = (e as CustomEvent<{ sessionToken?: unknown }>).detail?.sessionToken;
      if (typeof t === "string") completeSignIn(t);
    };
    window.addEventListener("ormix-social-auth", onSocial);
    return () => window.removeEventListener("ormix-social-auth", onSocial);
  }, []);
  useEffect(() => {
    if (!isDesktop()) return;
    const p = listen<GameSessionEnded>("game-session-ended", ({ payload }) => {
      const { gameId, startedAt, seconds, unlockedAchievementKeys: keys } = payload;
      useRunningStore.getState().setPhase(gameId, null);
      if (!useAuthStore.getState().user) return;
      if (seconds > 0) client.mutation("libraryEntries.recordPlaySession", { gameId, startedAt, seconds }).catch((e) => console.error("Failed to record play session:", e));
      if (keys?.length)
        client
          .mutation<{ name: string; reward?: string }[]>("achievements.reportUnlocks", { gameId, keys })
          .then((list) => list.forEach((a) => toast.success(`Achievement unlocked: ${a.name}`, a.reward ? { description: a.reward } : undefined)))
          .catch((e) => console.error("Failed to report achievement unlocks:", e));
    });
    void updatePrompt();
    return () => void p.then((u) => u());
  }, [client]);
  return null;
}

async function updatePrompt() {
  try {
    const u = await invoke<{ rid: number; currentVersion: string; version: string; body?: string } | null>("plugin:updater|check", {});
    if (!u) return;
    const message = `Version ${u.version} is available (you have ${u.currentVersion}).` + (u.body ? `\n\n${u.body}` : "") + "\n\nInstall and restart now?";
    const answer = await invoke<string>("plugin:dialog|message", { message, title: "Update available", kind: "info", buttons: { OkCancelCustom: ["Update", "Later"] } });
    if (answer !== "Update") return void invoke("plugin:resources|close", { rid: u.rid }).catch(() => {});
    await invoke("plugin:updater|download_and_install", { onEvent: new Channel(), rid: u.rid });
    await invoke("plugin:process|restart");
  } catch (e) {
    console.warn("[updater] update check failed:", e);
  }
}

export { onAuthenticated };

export function App() {
  return (
    <BrowserRouter>
      <SessionEffects />
      <WalletProfileSync />
      <ScrollWatcher />
      <ThemeApplier />
      <Background />
      <Header />
      <main className="main">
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
            <Route path="library" element={<LibraryPage />} />
            <Route path="wallet" element={<MyWalletPage />} />
          </Route>
        </Routes>
      </main>
      <Footer />
      <ModalHost />
      <AppToaster />
    </BrowserRouter>
  );
}
