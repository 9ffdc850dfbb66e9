// Hooks of a game's state for the user: purchases, add-on ownership, the
// wishlist, the action, installing and launching.
import { useCallback, useMemo, useRef, useState } from "react";
import { useBackend, useListQuery, useMutation, useQuery, useRefusal } from "../../shared/backend/react";
import { config } from "../../shared/config";
import { useAuthStore } from "../auth/store";
import { openSignIn } from "../auth/session";
import { Channel, errorText, invoke, isDesktop, type DownloadProgress } from "../../shared/native/bridge";
import { machinePlatform, supportsHere } from "../../shared/lib/platform";
import { useRunningStore } from "../../shared/stores/persisted";
import { id, nullable, record, text } from "../../shared/backend/answers";
import { deriveAction, installSource, NO_PLAYABLE, PlayableInfo, rowOwns, type Build, type GameAction, type GameSummary, type InstallSource } from "./rules";

/** A row of what the user owns for which platform (null: both desktop platforms). */
const OwnedRow = record<{ gameId: string; platform: string | null }>({ gameId: id, platform: nullable(text) });
const OwnedDlcRow = record<{ dlcId: string; platform: string | null }>({ dlcId: id, platform: nullable(text) });

export function usePurchases() {
  const isSignedIn = useAuthStore((s) => s.isAuthenticated);
  const skip = isSignedIn ? {} : "skip";
  const owned = useListQuery("purchases.listMyOwnedIds", skip, id);
  const rows = useListQuery("purchases.listMyOwnedPlatformRows", skip, OwnedRow);
  const refunded = useListQuery("purchases.listMyRefundedGameIds", skip, id);
  const purchaseGame = useMutation<{ gameId: string }>("purchases.purchaseGame");
  return {
    isSignedIn,
    isLoading: isSignedIn && owned === undefined,
    /** The platforms owned of each game are still loading. */
    platformsLoading: isSignedIn && rows === undefined,
    owns: (id: string) => !!owned?.includes(id),
    ownsPlatform: (id: string, p: string) => rowOwns((rows ?? []).filter((r) => r.gameId === id), p),
    isRefunded: (id: string) => !!refunded?.includes(id),
    purchase: (gameId: string) => (isSignedIn ? purchaseGame({ gameId }) : (openSignIn(), Promise.resolve(undefined))),
  };
}

export function useDlcOwnership(gameId: string | undefined) {
  const isSignedIn = useAuthStore((s) => s.isAuthenticated);
  const rows = useListQuery("dlc.listMyOwnedDlcPlatformRows", isSignedIn && gameId ? { gameId } : "skip", OwnedDlcRow);
  const claimFree = useMutation<{ dlcId: string }>("dlc.claimFreeDlc");
  return {
    isLoading: isSignedIn && rows === undefined,
    ownsDlc: (dlcId: string, platform?: string) => {
      const mine = (rows ?? []).filter((r) => r.dlcId === dlcId);
      return platform ? rowOwns(mine, platform) : rowOwns(mine, "windows") || rowOwns(mine, "macos");
    },
    claim: (dlcId: string) => (isSignedIn ? claimFree({ dlcId }) : (openSignIn(), Promise.resolve(undefined))),
  };
}

/** The wishlist of the signed-in user; a toggle the backend refuses leaves its text in `failure(gameId)` until the next toggle. */
export function useWishlist() {
  const isSignedIn = useAuthStore((s) => s.isAuthenticated);
  const ids = useListQuery("wishlists.listMyWishlistIds", isSignedIn ? {} : "skip", id);
  const toggleM = useMutation<{ gameId: string }>("wishlists.toggleWishlist");
  const refusal = useRefusal();
  return {
    isSignedIn,
    isWishlisted: (id: string) => !!ids?.includes(id),
    toggle: async (gameId: string) => {
      if (isSignedIn) await refusal.run(gameId, () => toggleM({ gameId }), "Could not update your wishlist. Please try again.");
    },
    failure: refusal.failure,
  };
}

/** The action of one game on this machine. */
export function useGameAction(game: GameSummary | undefined | null): { action: GameAction; playable?: PlayableInfo } {
  const p = usePurchases();
  const desktop = isDesktop();
  const platform = machinePlatform();
  const supported = !!game && supportsHere(game.platforms, platform);
  const ownedHere = !!game && (desktop && supported ? p.ownsPlatform(game._id, platform) : p.owns(game._id));
  const answer = useQuery(
    "libraryEntries.getPlayableInfo",
    game && desktop && p.isSignedIn && supported && ownedHere ? { gameId: game._id, platform } : "skip",
    PlayableInfo,
  );
  const playable = answer === null ? NO_PLAYABLE : answer;
  if (!game) return { action: { kind: "loading" } };
  return {
    action: deriveAction(game, { desktop, supported, ownershipLoading: p.isLoading, ownedHere, refunded: p.isRefunded(game._id), playable }),
    playable,
  };
}

export interface InstallRequest {
  source: InstallSource;
  version: string;
  sha256: string;
  launchPath: string;
  installRoot?: string | null;
  folderName: string;
}
export type InstallPhase = "idle" | "downloading" | "paused" | "verifying" | "extracting" | "error";

/** Install state of one game or add-on, with start, pause, resume and cancel. */
export function useInstall(id: string, opts: { dlc?: boolean } = {}) {
  const client = useBackend();
  const [phase, setPhase] = useState<InstallPhase>("idle");
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const last = useRef<InstallRequest | null>(null);

  const start = useCallback(
    (req: InstallRequest) => {
      if (!useAuthStore.getState().user) return;
      last.current = req;
      setError(null);
      setPhase("downloading");
      const ch = new Channel<DownloadProgress>();
      ch.onmessage = (m) => {
        switch (m.status) {
          case "downloading":
            setPhase("downloading");
            setDownloaded(m.downloaded ?? 0);
            setTotal(m.total ?? 0);
            break;
          case "paused":
            setPhase("paused");
            setDownloaded(m.downloaded ?? 0);
            break;
          case "verifying":
          case "extracting":
            setPhase(m.status);
            break;
          case "cancelled":
            setPhase("idle");
            setDownloaded(0);
            setTotal(0);
            break;
          case "error":
            setError(m.message || "Download failed");
            setPhase("error");
            break;
          case "done": {
            const rec = { version: req.version, installPath: m.installPath ?? "", launchCommand: m.launchPath ?? "" };
            const write = opts.dlc
              ? client.mutation("libraryEntries.recordDlcInstalled", { dlcId: id, ...rec })
              : client.mutation("libraryEntries.recordInstalled", { gameId: id, ...rec });
            void write.catch((e) => console.error("Failed to record install:", e)).finally(() => setPhase("idle"));
            break;
          }
        }
      };
      const common = { onProgress: ch, gameId: id, launchPath: req.launchPath, installRoot: req.installRoot ?? null, folderName: req.folderName };
      const call =
        req.source.kind === "manifest"
          ? invoke("install_game_manifest", { ...common, manifestUrl: req.source.manifestUrl })
          : invoke("download_game", { ...common, url: req.source.url, version: req.version, sha256: req.sha256 });
      call.catch((e) => {
        const t = errorText(e);
        if (t === "paused" || t === "cancelled") return;
        setError(t || "Download failed");
        setPhase("error");
      });
    },
    [client, id, opts.dlc],
  );

  const active = phase === "downloading" || phase === "paused" || phase === "verifying" || phase === "extracting";
  return {
    phase,
    downloaded,
    total,
    error,
    active,
    progress: total > 0 ? downloaded / total : 0,
    start,
    pause: () => invoke("control_download", { gameId: id, action: "pause" }),
    cancel: () => invoke("control_download", { gameId: id, action: "cancel" }),
    resume: () => last.current && start(last.current),
    retry: () => last.current && start(last.current),
  };
}

export function requestFor(build: Build, folderName: string, installRoot?: string | null): InstallRequest {
  return { source: installSource(build, config.assetBase), version: build.version, sha256: build.sha256, launchPath: build.launchPath, installRoot: installRoot ?? null, folderName };
}

/**
 * Launch of an installed game; at most one launch per game at a time. A
 * launch that fails is logged and its reason kept in `error` (for the screen
 * beside the button) until the next launch.
 */
export function useLaunch(gameId: string) {
  const isSignedIn = useAuthStore((s) => s.isAuthenticated);
  const keys = useListQuery("dlc.listMyOwnedDlcKeys", isSignedIn ? { gameId } : "skip", text);
  const phase = useRunningStore((s) => s.phases[gameId]);
  const [error, setError] = useState<string | null>(null);
  const launch = useCallback(
    (launchCommand: string) => {
      const st = useRunningStore.getState();
      if (st.phases[gameId]) return;
      setError(null);
      st.setPhase(gameId, "launching");
      invoke("launch_game", { path: launchCommand, gameId, ownedDlcKeys: keys ?? [] })
        .then(() =>
          setTimeout(() => {
            if (useRunningStore.getState().phases[gameId] === "launching") useRunningStore.getState().setPhase(gameId, "running");
          }, 10_000),
        )
        .catch((e) => {
          console.error("Failed to launch game:", e);
          setError(errorText(e) || "The game could not be started");
          useRunningStore.getState().setPhase(gameId, null);
        });
    },
    [gameId, keys],
  );
  return useMemo(() => ({ phase, launch, error }), [phase, launch, error]);
}
