// A post author's card: profile and the friend and message actions.
import { useState } from "react";
import { Link } from "react-router-dom";
import { config, assetUrl } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { bool, id, list, num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { ErrorText, Modal, Spinner } from "../../../shared/components/ui";
import { AvatarImg } from "../components/chat";
import { Relationship, type Rel, useRelationship } from "../components/panelParts";

interface CollectedGame { _id: string; slug: string; title: string; thumbnailUrl?: string }
/** A user's game collection, when the user lets it be seen. */
const Collection = record<{ allowed: boolean; games: CollectedGame[] }>({ allowed: bool, games: list(record<CollectedGame>({ _id: id, slug: id, title: text, thumbnailUrl: opt(text) })) });

/** The author card, as `users.getAuthorInfo` gives it; the author is the profile the card was asked for. */
interface AuthorInfo { nickname: string; identifier: string; avatarUrl?: string; backgroundUrl?: string; bio?: string; location?: string; officialAt?: number; isOwner?: boolean; canViewGameCollection?: boolean; relationship?: Relationship }
const AuthorInfo = record<AuthorInfo>({
  nickname: text, identifier: text, avatarUrl: opt(text), backgroundUrl: opt(text), bio: opt(text), location: opt(text), officialAt: opt(num), isOwner: opt(bool),
  canViewGameCollection: opt(bool), relationship: opt(Relationship),
});

export function AuthorInfoDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const profileId = String(params.userId ?? "");
  const a = useQuery("users.getAuthorInfo", { userId: params.userId }, AuthorInfo);
  const coll = useQuery("purchases.listUserGameCollection", a?.canViewGameCollection ? { profileId } : "skip", Collection);
  const r = useRelationship(a?.relationship);
  const [err, setErr] = useState<string | null>(null);
  if (a === undefined) return <Modal label="Author"><Spinner /></Modal>;
  if (a === null) return <Modal label="Author"><strong>User not found</strong><p className="muted">This account may have been deactivated.</p></Modal>;
  const games = coll?.games ?? [];
  const act = async (fn: string, args: Record<string, unknown>, next: Rel) => {
    setErr(null);
    try {
      await client.mutation(fn, args);
      r.moveTo(next);
    } catch (e) {
      setErr(failureText(e, "Something went wrong. Please try again."));
    }
  };
  const fid = { friendshipId: r.friendshipId };
  return (
    <Modal label="Author">
      {a.backgroundUrl && <img src={assetUrl(a.backgroundUrl)} alt="" style={{ width: "100%", height: 100, objectFit: "cover" }} />}
      <div className="row"><AvatarImg url={assetUrl(a.avatarUrl)} name={a.nickname} size={56} /> <strong>{a.nickname}</strong> {a.officialAt && <span className="badge">Official</span>}</div>
      <span className="muted">@{a.identifier}</span>
      {a.bio && <p style={{ whiteSpace: "pre-wrap" }}>{a.bio}</p>}
      {a.location && <span>{a.location}</span>}
      <a href={`${config.communityUrl}/super/${a.identifier}`} target="_blank" rel="noopener noreferrer">Vexhall Profile</a>
      {signedIn && !a.isOwner && (
        <div className="row">
          {r.status === "none" && <button className="primary" onClick={() => void act("friends.sendRequest", { recipientId: profileId }, "pending_sent")}>Add Friend</button>}
          {r.status === "pending_sent" && <><span>Request sent</span><button onClick={() => void act("friends.cancelRequest", fid, "none")}>Cancel Request</button></>}
          {r.status === "pending_received" && <><button className="primary" onClick={() => void act("friends.acceptRequest", fid, "friends")}>Accept Request</button><button onClick={() => void act("friends.denyRequest", fid, "none")}>Deny</button></>}
          {r.status === "friends" && <><button onClick={() => void act("friends.removeFriend", fid, "none")}>Remove from Friend</button><button onClick={() => void act("friends.blockUser", { targetProfileId: profileId }, "blocked")}>Block</button></>}
          {r.status === "blocked" && <button onClick={() => void act("friends.unblockUser", { targetProfileId: profileId }, "none")}>Unblock</button>}
        </div>
      )}
      {err && <ErrorText>{err}</ErrorText>}
      {a.canViewGameCollection && (coll === undefined ? <Spinner /> : coll?.allowed && (
        <div className="col">
          <strong>Game collection ({games.length})</strong>
          {games.length === 0 ? <span className="muted">No games yet</span> : (
            <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fill,minmax(80px,1fr))" }}>
              {games.map((g) => <Link key={g._id} to={`/games/${g.slug}`} onClick={close} className="col"><img className="cover" src={assetUrl(g.thumbnailUrl)} alt="" /><small>{g.title}</small></Link>)}
            </div>
          )}
        </div>
      ))}
    </Modal>
  );
}
