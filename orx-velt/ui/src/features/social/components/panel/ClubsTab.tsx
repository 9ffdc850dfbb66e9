// The panel's clubs tab: the clubs the user joined.
import { assetUrl } from "../../../../shared/config";
import { useListQuery } from "../../../../shared/backend/react";
import { Loading } from "../../../../shared/components/ui";
import { clubRoleName } from "../../../../shared/lib/rules";
import { AvatarImg, ChatView } from "../chat";
import { JoinedClub, type Sub } from "../panelParts";

export function ClubsTab({ sub, setSub }: { sub: Sub; setSub(s: Sub): void }) {
  const clubs = useListQuery("club.listJoinedChatClubs", {}, JoinedClub);
  if (sub.k === "club") return <ChatView target={{ kind: "club", clubId: sub.club._id, role: sub.club.role }} title={sub.club.name} avatarUrl={assetUrl(sub.club.clubAvatarUrl)} onBack={() => setSub({ k: "list" })} emptyText="Be the first to say hello to the club" />;
  if (clubs === undefined) return <Loading />;
  if (!clubs.length)
    return (
      <div className="col center"><strong>No club chats yet</strong><p className="muted">Join a club with chat enabled to hang out with other members in a group chat.</p></div>
    );
  return (
    <div className="col">
      <strong>Joined Clubs ({clubs.length})</strong>
      {clubs.map((c) => (
        <button key={c._id} className="ghost row" onClick={() => setSub({ k: "club", club: c })}>
          <AvatarImg url={assetUrl(c.clubAvatarUrl)} name={c.name} /> <span>{c.name}</span> <small className="muted">{c.memberCount ?? 0} members · {clubRoleName(c.role)}</small>
        </button>
      ))}
    </div>
  );
}
