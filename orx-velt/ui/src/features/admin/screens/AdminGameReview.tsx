// The review of one game: its details and builds, approve or reject.
import { Link, useNavigate, useParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { formatPrice } from "../../../shared/lib/format";
import { id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { GameMedia } from "../../games/rules";
import { Build } from "../../developer/components/editor/common";
import { Builds, Decision } from "../components/common";

interface ReviewGame { _id: string; title: string; developer?: string; publisher?: string; price: number; status: string; shortDescription?: string; description?: string; thumbnailUrl?: string; media: GameMedia[]; builds: Build[] }
const ReviewGame = record<ReviewGame>({
  _id: id, title: text, developer: opt(text), publisher: opt(text), price: num, status: text, shortDescription: opt(text), description: opt(text), thumbnailUrl: opt(text),
  media: list(GameMedia), builds: list(Build),
});

export function AdminGameReview() {
  const { gameId = "" } = useParams();
  const client = useBackend();
  const nav = useNavigate();
  const g = useQuery("games.getGame", { gameId }, ReviewGame);
  if (g === undefined) return <p>Loading…</p>;
  if (!g) return <p>Game not found.</p>;
  const media = g.media;
  return (
    <div className="col">
      <Link to="/dashboard">← Review queue</Link>
      <h1>{g.title}</h1>
      <span>{g.developer} · {g.publisher} · {formatPrice(g.price)}</span>
      {g.status !== "pending_review" && <p className="muted">This game is {g.status}, not pending review.</p>}
      <h2>Overview</h2>
      <p style={{ whiteSpace: "pre-wrap" }}>{g.shortDescription}</p>
      <p style={{ whiteSpace: "pre-wrap" }}>{g.description}</p>
      <h2>Thumbnail</h2>
      {g.thumbnailUrl ? <img src={assetUrl(g.thumbnailUrl)} width={120} alt="" /> : <p className="muted">No thumbnail uploaded.</p>}
      <h2>Media</h2>
      {!media.length ? <p className="muted">No media uploaded.</p> : <div className="row">{[...media].sort((a, b) => a.order - b.order).map((m) => <span key={m._id} className="col">{m.kind === "video" ? <span className="badge">Video</span> : <img src={assetUrl(m.storageKey)} width={120} alt="" />}</span>)}</div>}
      <h2>Builds</h2>
      <Builds builds={g.builds} />
      <Decision pending={g.status === "pending_review"} approve={() => client.mutation("games.approveGame", { gameId })} reject={(reason) => client.mutation("games.rejectGame", { gameId, reason })} onDone={() => nav("/dashboard")} />
    </div>
  );
}
