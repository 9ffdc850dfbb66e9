// The create-post, edit-post and join-club dialogs.
import { useState } from "react";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { bool, num, opt, record, text } from "../../../shared/backend/answers";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Loading, Modal } from "../../../shared/components/ui";
import { PostEditor } from "../components/PostEditor";

export function CreatePostDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  return (
    <Modal label="Create post">
      <h2>Create Post</h2>
      <PostEditor clubId={params.clubId} onDone={close} />
    </Modal>
  );
}

export function EditPostDialog({ params }: { params: ModalParams }) {
  const close = useModalStore((s) => s.close);
  return (
    <Modal label="Edit post">
      <h2>Edit Post</h2>
      <PostEditor clubId={params.post?.clubId} post={params.post} onDone={close} />
    </Modal>
  );
}

/** A club's detail (`club.getClub`). */
const ClubDetail = record<{ name: string; level?: number; levelName?: string; owner?: { nickname?: string }; isJoinApprovalRequired?: boolean }>({
  name: text, level: opt(num), levelName: opt(text), owner: opt(record({ nickname: opt(text) })), isJoinApprovalRequired: opt(bool),
});

export function JoinClubDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const club = useQuery("club.getClub", { clubId: params.clubId }, ClubDetail);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  if (club === undefined) return <Modal label="Join Club"><Loading /></Modal>;
  if (club === null) return <Modal label="Join Club"><p>This club is no longer available.</p><button onClick={close}>Close</button></Modal>;
  if (sent)
    return (
      <Modal label="Join Club">
        <h2>Request sent</h2>
        <p>{club.name} requires approval to join. You'll become a member once a moderator approves your request.</p>
        <button onClick={close}>Close</button>
      </Modal>
    );
  const join = async () => {
    setBusy(true);
    setErr(null);
    try {
      const s = await client.mutation<string>("club.joinClub", { clubId: params.clubId });
      if (s === "approved") close();
      else setSent(true);
    } catch {
      setErr("Could not join the club. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="Join Club">
      <small className="muted">Join Club · Lv.{club.level ?? 1} {club.levelName ?? ""}</small>
      <h2>{club.name}</h2>
      {club.owner?.nickname && <span>by {club.owner.nickname}</span>}
      {club.isJoinApprovalRequired && <p> This club reviews join requests before approving new members.</p>}
      {err && <ErrorText>{err}</ErrorText>}
      <div className="row">
        <button onClick={close}>Cancel</button>
        <button className="primary" disabled={busy} onClick={() => void join()}>{busy ? "Joining..." : "Join Club"}</button>
      </div>
    </Modal>
  );
}
