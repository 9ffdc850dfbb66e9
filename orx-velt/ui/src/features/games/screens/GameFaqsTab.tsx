// A game's questions and answers.
import { config } from "../../../shared/config";
import { useGame } from "../components/gamePage";

export function GameFaqsTab() {
  const game = useGame();
  return (
    <div className="card col center">
      <img src="/assets/smile-logo.png" width={48} alt="Vexhall" />
      <p>Detailed FAQs for {game.title} live on Vexhall, where the game's developer manages them. Visit the community to read them.</p>
      <a href={`${config.communityUrl}/club/${game.communityId ?? ""}`} target="_blank" rel="noopener noreferrer" className="badge">View on Vexhall</a>
    </div>
  );
}
