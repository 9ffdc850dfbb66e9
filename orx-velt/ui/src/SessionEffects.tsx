// The application's session effects: the session's start, social sign-in
// returns, the desktop program's game-session and wallet events, and the
// update prompt.
import { useEffect, useRef } from "react";
import { toast } from "sonner";
import { useBackend } from "./shared/backend/react";
import { listOf, opt, record, text } from "./shared/backend/answers";
import { browserSocialReturn, sessionBootstrap, setSessionBackend } from "./features/auth/session";
import { useAuthStore } from "./features/auth/store";
import { completeSignIn } from "./features/auth/session";
import { config } from "./shared/config";
import { Channel, invoke, isDesktop, listen, type GameSessionEnded } from "./shared/native/bridge";
import { useRunningStore } from "./shared/stores/persisted";
import { showWalletNotice, type WalletNotice } from "./features/wallet/wallet";

/** An achievement a report of unlocks newly unlocked. */
const Unlocked = record<{ name: string; reward?: string }>({ name: text, reward: opt(text) });

export function SessionEffects() {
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
          .mutation<unknown>("achievements.reportUnlocks", { gameId, keys })
          .then((list) => listOf(list, "achievements.reportUnlocks", Unlocked).forEach((a) => toast.success(`Achievement unlocked: ${a.name}`, a.reward ? { description: a.reward } : undefined)))
          .catch((e) => console.error("Failed to report achievement unlocks:", e));
    });
    const notices = listen<WalletNotice>("wallet-notice", ({ payload }) => showWalletNotice(payload));
    if (config.updaterUrl) void updatePrompt();
    return () => {
      void p.then((u) => u());
      void notices.then((u) => u());
    };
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
