// A game's achievements.
import { assetUrl } from "../../../shared/config";
import { useListOrNullQuery } from "../../../shared/backend/react";
import { GameAchievement, useGame } from "../components/gamePage";

export function GameAchievementsTab() {
  const game = useGame();
  // null: the backend knows no game of this slug.
  const list = useListOrNullQuery("achievements.listBySlug", { slug: game.slug }, GameAchievement);
  if (list === undefined) return <p>Loading…</p>;
  if (list === null) return <p className="muted">Game not found.</p>;
  if (list.length === 0) return <p className="muted">No achievements available.</p>;
  return (
    <div className="col">
      {list.map((a) => (
        <div key={a._id} className="row card">
          {a.thumbnailUrl && <img src={assetUrl(a.thumbnailUrl)} width={40} height={40} alt="" />}
          <strong>{a.name}</strong> {a.reward && <span>{a.reward}</span>} <small className="muted">{a.description}</small>
        </div>
      ))}
    </div>
  );
}
