// The add-game page: the game form for a new game.
import { useNavigate } from "react-router-dom";
import { config } from "../../../shared/config";
import { isDesktop } from "../../../shared/native/bridge";
import { GameForm } from "../components/gameForm";

export function AddGamePage() {
  const nav = useNavigate();
  if (!isDesktop())
    return (
      <div className="card col center">
        <h2>Launcher Required</h2>
        <p>Game uploads are only available in the Ormix Launcher. Download the launcher to publish and manage your games.</p>
        <a className="badge" href={config.launcherUrl} target="_blank" rel="noopener noreferrer">Download the launcher</a>
      </div>
    );
  return (
    <div className="col">
      <h2>Add a New Game</h2>
      <p className="muted">Start with the basics — you'll add media and uploads after creating the draft.</p>
      <ol><li>Create the draft listing.</li><li>Add the thumbnail, media and builds in the editor.</li><li>Submit it for review.</li></ol>
      <GameForm onSaved={(id) => nav(`/developer/games/${id}`)} onCancel={() => nav("/developer/games")} />
    </div>
  );
}
