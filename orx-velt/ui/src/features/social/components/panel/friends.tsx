// The panel's friends: the list with chats, requests, management, search
// for new friends and a user's card.
import { Fragment, useEffect, useState, type ReactNode } from "react";
import { useBackend, useListQuery, useRefusal } from "../../../../shared/backend/react";
import { failureText } from "../../../../shared/backend/client";
import { unreadBadge } from "../../../../shared/lib/rules";
import { AvatarImg, ChatView } from "../chat";
import { Back, Conversation, Dot, ListUser, type Rel, type Sub, useRelationship } from "../panelParts";
import { ErrorText, Loading } from "../../../../shared/components/ui";

const REL_LABEL: Partial<Record<Rel, string>> = { pending_sent: "Pending", pending_received: "Wants to connect", friends: "Friends", blocked: "Blocked" };

function Confirm({ text, confirm, onConfirm, onCancel }: { text: ReactNode; confirm: string; onConfirm(): void; onCancel(): void }) {
  return (
    <div className="card col" role="alertdialog">
      <p>{text}</p>
      <div className="row"><button onClick={onCancel}>Cancel</button><button className="primary" onClick={onConfirm}>{confirm}</button></div>
    </div>
  );
}

export function FriendsTab({ sub, setSub, toAdd }: { sub: Sub; setSub(s: Sub): void; toAdd(): void }) {
  const client = useBackend();
  const friends = useListQuery("friends.listFriends", {}, ListUser);
  const requests = useListQuery("friends.listIncomingRequests", {}, ListUser);
  const convs = useListQuery("chat.listConversations", {}, Conversation);
  // A chat the backend refuses to open returns to the list, the refusal told under the friend.
  const refusal = useRefusal();
  const openChat = async (f: ListUser) => {
    setSub({ k: "opening" });
    const opened = await refusal.run(f._id, async () => {
      const conversationId = await client.mutation<string>("chat.getOrCreateConversation", { friendProfileId: f._id });
      setSub({ k: "dm", conversationId, friend: { profileId: f._id, nickname: f.nickname, identifier: f.identifier, avatarUrl: f.avatarUrl } });
    }, "Could not open the chat. Please try again.");
    if (!opened) setSub({ k: "list" });
  };
  if (sub.k === "opening") return <p>Opening chat…</p>;
  if (sub.k === "dm") return <ChatView target={{ kind: "dm", conversationId: sub.conversationId }} title={sub.friend.nickname} handle={sub.friend.identifier} avatarUrl={sub.friend.avatarUrl} onBack={() => setSub({ k: "list" })} emptyText="Send a message to start chatting" />;
  if (sub.k === "request") return <RequestDetail user={sub.user} onBack={() => setSub({ k: "list" })} />;
  if (sub.k === "manage") return <ManageFriends friends={friends ?? []} onBack={() => setSub({ k: "list" })} />;
  if (friends === undefined || requests === undefined) return <Loading />;
  if (!friends.length && !requests.length)
    return (
      <div className="col center">
        <strong>No friends yet</strong>
        <p className="muted">Add friends to play games together, send messages, and stay connected across the platform.</p>
        <button className="primary" onClick={toAdd}>Add Friends</button>
      </div>
    );
  return (
    <div className="col">
      {requests.length > 0 && (
        <>
          <strong>Requests ({requests.length})</strong>
          {requests.map((r) => (
            <button key={r._id} className="ghost row" onClick={() => setSub({ k: "request", user: r })}>
              <AvatarImg url={r.avatarUrl} name={r.nickname} /> {r.nickname} <small className="muted">Wants to connect</small>
            </button>
          ))}
        </>
      )}
      <div className="row" style={{ justifyContent: "space-between" }}>
        <strong>Friends ({friends.length})</strong>
        <button className="ghost" onClick={() => setSub({ k: "manage" })}>Manage friends</button>
      </div>
      {friends.map((f) => {
        const c = convs?.find((x) => x.friendId === f._id);
        const badge = unreadBadge(c?.unreadCount);
        return (
          <Fragment key={f._id}>
            <button className="ghost row" data-testid="friend-row" onClick={() => void openChat(f)}>
              <AvatarImg url={f.avatarUrl} name={f.nickname} /> <Dot s={f.presenceStatus} />
              <span className="col" style={{ gap: 0, alignItems: "flex-start" }}><span>{f.nickname}</span><small className="muted">{c?.lastMessagePreview ?? ""}</small></span>
              {badge && <span className="badge">{badge}</span>}
            </button>
            {refusal.failure(f._id) && <ErrorText as="small">{refusal.failure(f._id)}</ErrorText>}
          </Fragment>
        );
      })}
    </div>
  );
}

function RequestDetail({ user, onBack }: { user: ListUser; onBack(): void }) {
  const client = useBackend();
  const [ask, setAsk] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const fid = user.relationship?.friendshipId ?? user.friendshipId;
  const act = (fn: string) => client.mutation(fn, { friendshipId: fid }).then(onBack, (e) => setErr(failureText(e, "Something went wrong. Please try again.")));
  return (
    <div className="col">
      <Back label="Friend Requests" onClick={onBack} />
      <div className="row"><AvatarImg url={user.avatarUrl} name={user.nickname} size={48} /> <strong>{user.nickname}</strong> <small className="muted">@{user.identifier}</small></div>
      {ask ? (
        <Confirm text={<>Block @{user.identifier}? They won't be able to send you requests in future.</>} confirm="Confirm Block" onCancel={() => setAsk(false)} onConfirm={() => void act("friends.denyAndBlock")} />
      ) : (
        <div className="row">
          <button className="primary" onClick={() => void act("friends.acceptRequest")}>Accept</button>
          <button onClick={() => void act("friends.denyRequest")}>Deny</button>
          <button onClick={() => setAsk(true)}>Block</button>
        </div>
      )}
      {err && <ErrorText>{err}</ErrorText>}
    </div>
  );
}

function ManageFriends({ friends, onBack }: { friends: ListUser[]; onBack(): void }) {
  const client = useBackend();
  const [ask, setAsk] = useState<{ u: ListUser; kind: "remove" | "block" } | null>(null);
  const [gone, setGone] = useState<Set<string>>(new Set());
  const left = friends.filter((f) => !gone.has(f._id));
  // A removal or block the backend refuses is told beside the friend.
  const refusal = useRefusal();
  const run = async () => {
    if (!ask) return;
    const { u, kind } = ask;
    setAsk(null);
    await refusal.run(u._id, async () => {
      if (kind === "remove") await client.mutation("friends.removeFriend", { friendshipId: u.friendshipId ?? u.relationship?.friendshipId });
      else await client.mutation("friends.blockUser", { targetProfileId: u._id });
      const next = new Set(gone).add(u._id);
      setGone(next);
      if (friends.every((f) => next.has(f._id))) onBack();
    }, "Something went wrong. Please try again.");
  };
  return (
    <div className="col">
      <Back label="Back" onClick={onBack} />
      <h3>Manage Friends</h3>
      {ask && (
        <Confirm
          text={ask.kind === "remove" ? <>Remove @{ask.u.identifier} from your friends?</> : <>Block @{ask.u.identifier}? This removes the friendship and prevents future contact.</>}
          confirm={ask.kind === "remove" ? "Remove" : "Block"}
          onCancel={() => setAsk(null)}
          onConfirm={() => void run()}
        />
      )}
      {left.map((f) => (
        <div key={f._id} className="row">
          <AvatarImg url={f.avatarUrl} name={f.nickname} /> {f.nickname}
          <button onClick={() => setAsk({ u: f, kind: "remove" })}>Remove friend</button>
          <button onClick={() => setAsk({ u: f, kind: "block" })}>Block user</button>
          {refusal.failure(f._id) && <ErrorText as="small">{refusal.failure(f._id)}</ErrorText>}
        </div>
      ))}
    </div>
  );
}

export function AddFriendsTab({ sub, setSub }: { sub: Sub; setSub(s: Sub): void }) {
  const [text, setText] = useState("");
  const [q, setQ] = useState("");
  useEffect(() => {
    const t = setTimeout(() => setQ(text.trim()), 400);
    return () => clearTimeout(t);
  }, [text]);
  const results = useListQuery("friends.searchUsers", q.length >= 2 ? { searchQuery: q } : "skip", ListUser);
  if (sub.k === "card") {
    const user = results?.find((u) => u._id === sub.user._id) ?? sub.user;
    return <UserCard user={user} backLabel="Search results" onBack={() => setSub({ k: "list" })} />;
  }
  return (
    <div className="col">
      <h3>Add Friends</h3>
      <input aria-label="Search users" placeholder="Search by name or @handle…" value={text} onChange={(e) => setText(e.target.value)} />
      {q.length < 2 ? <small className="muted">Type at least 2 characters to search</small> : results === undefined ? <p>Searching…</p> : results.length === 0 ? (
        <div className="col center"><strong>No users found</strong><span className="muted">Try a different name or @handle</span></div>
      ) : (
        results.map((u) => (
          <button key={u._id} className="ghost row" onClick={() => setSub({ k: "card", user: u, back: "search" })}>
            <AvatarImg url={u.avatarUrl} name={u.nickname} /> {u.nickname} <small className="muted">@{u.identifier}</small>
            {u.relationship && REL_LABEL[u.relationship.status] && <span className="badge">{REL_LABEL[u.relationship.status]}</span>}
          </button>
        ))
      )}
    </div>
  );
}

/** A user's card; `user` is the user as the live list that shows them answers (their relationship with it). */
export function UserCard({ user, backLabel, onBack }: { user: ListUser; backLabel: string; onBack(): void }) {
  const client = useBackend();
  const rel = useRelationship(user.relationship);
  const [err, setErr] = useState<string | null>(null);
  const [ask, setAsk] = useState(false);
  const call = async (fn: string, args: Record<string, unknown>, next: Rel, fallback = "Something went wrong. Please try again.") => {
    setErr(null);
    try {
      await client.mutation(fn, args);
      rel.moveTo(next);
    } catch (e) {
      setErr(failureText(e, fallback));
    }
  };
  const fid = { friendshipId: rel.friendshipId };
  const block = () => (rel.status === "pending_received" ? call("friends.denyAndBlock", fid, "blocked") : call("friends.blockUser", { targetProfileId: user._id }, "blocked"));
  return (
    <div className="col">
      <Back label={backLabel} onClick={onBack} />
      <div className="row"><AvatarImg url={user.avatarUrl} name={user.nickname} size={48} /> <strong>{user.nickname}</strong> <small className="muted">@{user.identifier}</small> {REL_LABEL[rel.status] && <span className="badge">{REL_LABEL[rel.status]}</span>}</div>
      {ask ? (
        <Confirm text={<>Blocking @{user.identifier} will remove any friendship and prevent them from sending you requests.</>} confirm="Confirm Block" onCancel={() => setAsk(false)} onConfirm={() => (setAsk(false), void block())} />
      ) : (
        <div className="row">
          {rel.status === "none" && <button className="primary" onClick={() => void call("friends.sendRequest", { recipientId: user._id }, "pending_sent", "Could not send friend request. Please try again.")}>Add Friend</button>}
          {rel.status === "pending_sent" && <button onClick={() => void call("friends.cancelRequest", fid, "none")}>Cancel Request</button>}
          {rel.status === "pending_received" && (
            <>
              <button className="primary" onClick={() => void call("friends.acceptRequest", fid, "friends")}>Accept</button>
              <button onClick={() => void call("friends.denyRequest", fid, "none")}>Deny</button>
              <button onClick={() => void call("friends.denyAndBlock", fid, "blocked")}>Deny &amp; Block</button>
            </>
          )}
          {rel.status === "friends" && <button onClick={() => void call("friends.removeFriend", fid, "none")}>Remove Friend</button>}
          {rel.status === "blocked" ? <button onClick={() => void call("friends.unblockUser", { targetProfileId: user._id }, "none")}>Unblock</button> : <button onClick={() => setAsk(true)}>Block</button>}
        </div>
      )}
      {err && <ErrorText>{err}</ErrorText>}
    </div>
  );
}
