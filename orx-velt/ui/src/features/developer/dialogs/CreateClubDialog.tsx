// The creation of a game's official club.
import { useState } from "react";
import { useBackend } from "../../../shared/backend/react";
import { ErrorText, Modal } from "../../../shared/components/ui";
import type { DevGame } from "../components/common";

export function CreateClubDialog({ game, onClose }: { game: DevGame; onClose(): void }) {
  const client = useBackend();
  const [clubId, setClubId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const create = async () => {
    setBusy(true);
    setErr(null);
    try {
      setClubId(await client.mutation<string>("club.createGameClub", { gameId: game._id }));
    } catch {
      setErr("Failed to create club");
    } finally {
      setBusy(false);
    }
  };
  const thread = async () => {
    setBusy(true);
    setErr(null);
    try {
      await client.mutation("club.createClubThread", { clubId, name: name.trim(), isPublished: true, order: 1, readPermission: 0, writePermission: 2 });
      onClose();
    } catch {
      setErr("Failed to create thread");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Create official club" onClose={onClose}>
      {!clubId ? (
        <>
          <h2>Create official club</h2>
          <p>The official club of {game.title} is created in the community service as a public, published club and linked to the game.</p>
          <button className="primary" disabled={busy} onClick={() => void create()}>Create club</button>
        </>
      ) : (
        <>
          <h2>Create your first thread</h2>
          <input aria-label="Thread name" placeholder="e.g. General" maxLength={50} value={name} onChange={(e) => setName(e.target.value.slice(0, 50))} />
          <small className="muted">Everyone can read this thread; club members and above can write in it.</small>
          <div className="row"><button onClick={onClose}>Later</button><button className="primary" disabled={busy || !name.trim()} onClick={() => void thread()}>Create thread</button></div>
        </>
      )}
      {err && <ErrorText>{err}</ErrorText>}
    </Modal>
  );
}
