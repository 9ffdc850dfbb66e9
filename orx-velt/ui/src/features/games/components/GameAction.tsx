// A game's action button (buy, install, play, update…) with its progress,
// and the add-on row.
import { useNavigate } from "react-router-dom";
import { formatPrice, formatSize, progressWidth } from "../../../shared/lib/format";
import { openSignIn } from "../../auth/session";
import { useModalStore } from "../../../shared/stores/modal";
import { useInstallStore } from "../../../shared/stores/persisted";
import { ErrorText, Spinner } from "../../../shared/components/ui";
import { requestFor, useDlcOwnership, useGameAction, useInstall, useLaunch, usePurchases } from "../hooks";
import { NO_PLAYABLE, PlayableInfo, type Build, type GameSummary } from "../rules";
import { useQuery, useRefusal } from "../../../shared/backend/react";
import { isDesktop } from "../../../shared/native/bridge";
import { machinePlatform, supportsHere } from "../../../shared/lib/platform";
import { Icon } from "../../../shared/components/icons";

type Install = ReturnType<typeof useInstall>;

function ActiveInstall({ inst, compact, cancelOnly }: { inst: Install; compact?: boolean; cancelOnly?: boolean }) {
  const words = compact
    ? { verifying: "Verifying", extracting: "Installing", paused: "Paused", downloading: "Downloading" }
    : { verifying: "Verifying…", extracting: "Installing…", paused: "Paused", downloading: "Downloading" };
  const p = inst.phase as keyof typeof words;
  return (
    <div className="col" data-testid="install-progress">
      <div className="row">
        {(p === "verifying" || p === "extracting") && <Spinner />}
        <span>{words[p]}</span>
        {(p === "downloading" || p === "paused") && inst.total > 0 && (
          <span className="muted">
            {formatSize(inst.downloaded)} / {formatSize(inst.total)}
          </span>
        )}
      </div>
      <div className="progress">
        <div style={{ width: progressWidth(inst.progress) }} />
      </div>
      <div className="row">
        {!cancelOnly && p === "downloading" && <button onClick={() => void inst.pause()} aria-label="Pause">{compact ? <Icon name="pause" /> : "Pause"}</button>}
        {!cancelOnly && p === "paused" && <button onClick={() => inst.resume()} aria-label="Resume">{compact ? <Icon name="play" /> : "Resume"}</button>}
        <button onClick={() => void inst.cancel()} aria-label="Cancel">{compact ? <Icon name="close" /> : "Cancel"}</button>
      </div>
    </div>
  );
}

/** Why the last launch failed, told as it happens; Play beside it tries again. */
function LaunchError({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <ErrorText as="span" className="launch-error" testId="launch-error">
      The game could not be started: {text}
    </ErrorText>
  );
}

/** The buy / get / install / update / play button of one game. */
export function GameActionButton({ game, compact }: { game: GameSummary; compact?: boolean }) {
  const { action } = useGameAction(game);
  const purchases = usePurchases();
  const inst = useInstall(game._id);
  const { phase: running, launch, error: launchError } = useLaunch(game._id);
  const open = useModalStore((s) => s.open);
  const root = useInstallStore((s) => s.defaultInstallRoot);
  const navigate = useNavigate();
  // A purchase made at once ("Get", the library's "Buy") that the backend refuses is told beside its button.
  const refusal = useRefusal();
  const purchase = () => void refusal.run(game._id, () => purchases.purchase(game._id), "Could not complete the purchase. Please try again.");
  const refused = refusal.failure(game._id);

  if (inst.active) return <ActiveInstall inst={inst} compact={compact} />;
  const startBuild = (b: Build, r: string | null) => inst.start(requestFor(b, game.slug, r));
  if (inst.phase === "error")
    return (
      <div className="col">
        <ErrorText as="span">{inst.error || "Download failed"}</ErrorText>
        {(action.kind === "install" || action.kind === "update") && <button onClick={() => startBuild(action.build, useInstallStore.getState().defaultInstallRoot)}>Retry</button>}
      </div>
    );
  if (running && (action.kind === "update" || action.kind === "play"))
    return (
      <button disabled>
        {running === "launching" ? (
          <>
            <Spinner /> Launching…
          </>
        ) : (
          <>
            <span className="dot pulse tone-success" /> Running
          </>
        )}
      </button>
    );
  const buyOrmix = (action.kind === "buy" || action.kind === "get") && game.ormixPrice != null && !compact && (
    <button onClick={() => (purchases.isSignedIn ? open("PurchaseWithOrmix", { gameId: game._id }) : openSignIn())}>Buy with ORMIX · {game.ormixPrice}</button>
  );
  switch (action.kind) {
    case "loading":
      return (
        <button disabled aria-label="Loading">
          <Spinner />
        </button>
      );
    case "comingSoon":
      return <button disabled>Coming Soon</button>;
    case "buy":
    case "get": {
      const isBuy = action.kind === "buy";
      if (compact)
        return (
          <div className="row">
            {action.refunded && <span className="badge">Refunded</span>}
            <button className="primary" onClick={purchase}>
              {action.refunded ? "Buy again" : isBuy ? "Buy" : "Get"}
            </button>
            {refused && <ErrorText as="small">{refused}</ErrorText>}
          </div>
        );
      return (
        <div className="col">
          {action.refunded && <span className="muted">Refunded — repurchase to play again</span>}
          <button
            className="primary"
            onClick={() =>
              isBuy
                ? purchases.isSignedIn
                  ? open("PurchaseGame", { gameId: game._id })
                  : openSignIn()
                : purchase()
            }
          >
            {isBuy ? `Buy ${formatPrice(action.price)}` : "Get"}
          </button>
          {refused && <ErrorText as="small">{refused}</ErrorText>}
          {buyOrmix}
        </div>
      );
    }
    case "owned":
      return (
        <div className="col">
          <button className="primary" onClick={() => open("OpenLauncher", { gameId: game._id })}>Open in Launcher</button>
          <button onClick={() => navigate("/account/library")}>In Library</button>
        </div>
      );
    case "unsupportedPlatform":
      return compact ? <span className="muted">OS Unsupported</span> : <button onClick={() => open("DeviceNotSupported", { platforms: game.platforms ?? {} })}>Not available on this device</button>;
    case "install":
      return (
        <button
          className="primary"
          onClick={() =>
            open("InstallGame", {
              title: game.title,
              thumbnailUrl: game.thumbnailUrl,
              slug: game.slug,
              downloadSize: action.build.fileSize,
              installSize: action.build.installSize,
              onConfirm: (r: string) => startBuild(action.build, r),
            })
          }
        >
          {compact ? "Install" : `Install · ${formatSize(action.build.fileSize)}`}
        </button>
      );
    case "update":
      return (
        <div className="col">
          <div className="row">
            <button className="primary" onClick={() => startBuild(action.build, root)}>Update</button>
            <button onClick={() => launch(action.launchCommand)}>Play</button>
          </div>
          <LaunchError text={launchError} />
        </div>
      );
    case "play":
      return (
        <div className="col">
          <button className="primary" onClick={() => launch(action.launchCommand)}>Play</button>
          <LaunchError text={launchError} />
        </div>
      );
  }
}

interface Dlc {
  _id: string;
  title: string;
  slug: string;
  price: number;
  ormixPrice?: number;
  shortDescription?: string;
}

export function DlcRow({ gameId, dlc }: { gameId: string; dlc: Dlc }) {
  const own = useDlcOwnership(gameId);
  const purchases = usePurchases();
  const open = useModalStore((s) => s.open);
  const inst = useInstall(dlc._id, { dlc: true });
  const refusal = useRefusal();
  const refused = refusal.failure(dlc._id);
  const desktop = isDesktop();
  const platform = machinePlatform();
  const here = desktop && platform !== "other";
  const owned = here ? own.ownsDlc(dlc._id, platform) : own.ownsDlc(dlc._id);
  const answer = useQuery("libraryEntries.getPlayableDlcInfo", here && owned && purchases.isSignedIn ? { dlcId: dlc._id, platform } : "skip", PlayableInfo);
  const playable = answer === null ? NO_PLAYABLE : answer;
  let action;
  if (inst.active) action = <ActiveInstall inst={inst} cancelOnly />;
  else if (!owned) {
    const signedIn = purchases.isSignedIn;
    action = (
      <div className="row">
        {dlc.price > 0 ? (
          <button className="primary" onClick={() => (signedIn ? open("PurchaseGame", { gameId, dlcId: dlc._id }) : openSignIn())}>Buy {formatPrice(dlc.price)}</button>
        ) : (
          <button className="primary" onClick={() => void refusal.run(dlc._id, () => own.claim(dlc._id), "Could not claim the add-on. Please try again.")}>Get</button>
        )}
        {refused && <ErrorText as="small">{refused}</ErrorText>}
        {dlc.price > 0 && dlc.ormixPrice != null && (
          <button onClick={() => (signedIn ? open("PurchaseWithOrmix", { gameId, dlcId: dlc._id }) : openSignIn())}>Buy with ORMIX · {dlc.ormixPrice}</button>
        )}
      </div>
    );
  } else if (here) {
    if (!playable) action = <Spinner />;
    else if (playable.build && (!playable.install || !playable.install.installed))
      action = <button onClick={() => inst.start(requestFor(playable.build!, dlc.slug, null))}>Install · {formatSize(playable.build.fileSize)}</button>;
    else if (playable.build && playable.install && playable.install.installedVersion !== playable.build.version)
      action = <button onClick={() => inst.start(requestFor(playable.build!, dlc.slug, null))}>Update</button>;
    else action = <span className="badge">Owned</span>;
  } else action = <span className="badge">Owned</span>;
  return (
    <div className="card row" style={{ justifyContent: "space-between" }}>
      <div className="col" style={{ gap: ".2rem" }}>
        <strong>{dlc.title}</strong>
        <span>{formatPrice(dlc.price)}</span>
        {dlc.shortDescription && <span className="muted">{dlc.shortDescription}</span>}
        {inst.error && <ErrorText as="span">{inst.error}</ErrorText>}
      </div>
      {action}
    </div>
  );
}

export const supportedHere = (g: GameSummary) => supportsHere(g.platforms);
