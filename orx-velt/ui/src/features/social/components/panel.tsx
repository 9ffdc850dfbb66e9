// The communication panel (status, friends, club chats, add friends), the
// presence heartbeat, the chat button, the new-message toast, the floating
// direct message and the author card.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router-dom";
import { config, assetUrl } from "../../../shared/config";
import { useBackend, usePaginatedQuery, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { useAuthStore } from "../../auth/store";
import { AWAY_AFTER_MS, unreadBadge } from "../../../shared/lib/rules";
import { useModalStore, type ModalParams } from "../../../shared/stores/modal";
import { Modal, Spinner, useDialogFocus } from "../../../shared/components/ui";
import { Icon } from "../../../shared/components/icons";
import { AvatarImg, ChatView, useFloatingDm, type Friend } from "./chat";

type Rel = "none" | "pending_sent" | "pending_received" | "friends" | "blocked";
const REL_LABEL: Partial<Record<Rel, string>> = { pending_sent: "Pending", pending_received: "Wants to connect", friends: "Friends", blocked: "Blocked" };
interface ListUser { _id: string; nickname: string; identifier?: string; avatarUrl?: string; relationship?: { status: Rel; friendshipId?: string }; presenceStatus?: string; friendshipId?: string }
interface Conversation { _id: string; friendId: string; lastMessagePreview?: string; unreadCount?: number }
interface Prefs { friendRequestPolicy?: string; doNotDisturb?: boolean; allowProfileView?: string; allowPostViewOnProfile?: string; allowGameCollectionViewed?: string }

const STATUSES: [string, string, string][] = [["online", "Online", "Visible to friends"], ["away", "Away", "Show as away"], ["offline", "Appear Offline", "Hidden from friends"]];
const dotTone = (s?: string) => (s === "online" ? "#16a34a" : s === "away" ? "#d97706" : "#9ca3af");
const Dot = ({ s }: { s?: string }) => <span className="dot" style={{ color: dotTone(s) }} aria-label={s ?? "offline"} />;

/** Presence while the panel is open: heartbeats, away after a long blur, manual choice, offline at the end. */
function usePresence(active: boolean) {
  const client = useBackend();
  const [mode, setMode] = useState<"system" | "manual">("system");
  const [status, setStatus] = useState("online");
  const beat = useRef<ReturnType<typeof setInterval>>();
  const away = useRef<ReturnType<typeof setTimeout>>();
  const stopBeats = () => (clearInterval(beat.current), (beat.current = undefined));
  const startBeats = () => {
    stopBeats();
    client.mutation("presence.heartbeat", {}).catch(() => {});
    beat.current = setInterval(() => client.mutation("presence.heartbeat", {}).catch(() => {}), 30_000);
  };
  useEffect(() => {
    if (!active) return;
    if (mode === "system") {
      startBeats();
      const onBlur = () => {
        clearTimeout(away.current);
        away.current = setTimeout(() => {
          stopBeats();
          setStatus("away");
          client.mutation("presence.setStatus", { status: "away" }).catch(() => {});
        }, AWAY_AFTER_MS);
      };
      const onFocus = () => {
        clearTimeout(away.current);
        setStatus((s) => {
          if (s !== "online") client.mutation("presence.setStatus", { status: "online" }).catch(() => {});
          return "online";
        });
        if (!beat.current) startBeats();
      };
      window.addEventListener("blur", onBlur);
      window.addEventListener("focus", onFocus);
      return () => {
        window.removeEventListener("blur", onBlur);
        window.removeEventListener("focus", onFocus);
        clearTimeout(away.current);
        stopBeats();
      };
    }
    return undefined;
  }, [active, mode]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!active) return;
    return () => void client.mutation("presence.setStatus", { status: "offline" }).catch(() => {});
  }, [active]); // eslint-disable-line react-hooks/exhaustive-deps
  return {
    mode,
    status,
    setMode(m: "system" | "manual") {
      setMode(m);
      if (m === "system") {
        setStatus("online");
        client.mutation("presence.setStatus", { status: "online" }).catch(() => {});
      }
    },
    choose(s: string) {
      setStatus(s);
      client.mutation("presence.setStatus", { status: s }).catch(() => {});
    },
  };
}

type Tab = "a" | "b" | "club" | "c";
type Sub =
  | { k: "list" }
  | { k: "settings" }
  | { k: "blocked" }
  | { k: "request"; user: ListUser }
  | { k: "manage" }
  | { k: "card"; user: ListUser; back: string }
  | { k: "dm"; conversationId: string; friend: Friend }
  | { k: "club"; club: JoinedClub }
  | { k: "opening" };
interface JoinedClub { id: string; name: string; clubAvatarUrl?: string; memberCount?: number; role?: number; roleName?: string }

const Back = ({ label, onClick }: { label: string; onClick(): void }) => <button className="ghost" onClick={onClick}>← {label}</button>;

function Confirm({ text, confirm, onConfirm, onCancel }: { text: ReactNode; confirm: string; onConfirm(): void; onCancel(): void }) {
  return (
    <div className="card col" role="alertdialog">
      <p>{text}</p>
      <div className="row"><button onClick={onCancel}>Cancel</button><button className="primary" onClick={onConfirm}>{confirm}</button></div>
    </div>
  );
}

export function CommunicationPanel() {
  const close = useModalStore((s) => s.close);
  const user = useAuthStore((s) => s.user);
  const [tab, setTab] = useState<Tab>("b");
  const [prev, setPrev] = useState<Tab>("b");
  const [sub, setSub] = useState<Sub>({ k: "list" });
  const presence = usePresence(!!user);
  const order: Tab[] = ["a", "b", "club", "c"];
  const go = (t: Tab) => (setPrev(tab), setTab(t), setSub({ k: "list" }));
  const dir = order.indexOf(tab) >= order.indexOf(prev) ? "slide-left" : "slide-right";
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, close);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label="Communication panel" ref={ref} tabIndex={-1} style={{ width: "min(94vw, 520px)" }}>
        <nav className="tabs" role="tablist">
          {([["a", "Status"], ["b", "Friends"], ["club", "Clubs"], ["c", "Add Friends"]] as [Tab, string][]).map(([t, l]) => (
            <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? "primary" : "ghost"} onClick={() => go(t)}>{l}</button>
          ))}
        </nav>
        <div className={dir}>
          {tab === "a" && <StatusTab presence={presence} sub={sub} setSub={setSub} />}
          {tab === "b" && <FriendsTab sub={sub} setSub={setSub} toAdd={() => go("c")} />}
          {tab === "club" && <ClubsTab sub={sub} setSub={setSub} />}
          {tab === "c" && <AddFriendsTab sub={sub} setSub={setSub} />}
        </div>
      </div>
    </div>
  );
}

function StatusTab({ presence, sub, setSub }: { presence: ReturnType<typeof usePresence>; sub: Sub; setSub(s: Sub): void }) {
  const user = useAuthStore((s) => s.user);
  if (sub.k === "settings") return <SettingsView onBack={() => setSub({ k: "list" })} />;
  if (sub.k === "blocked") return <BlockedView onBack={() => setSub({ k: "list" })} setSub={setSub} />;
  if (sub.k === "card") return <UserCard user={sub.user} backLabel="Blocked Users" onBack={() => setSub({ k: "blocked" })} />;
  return (
    <div className="col">
      <div className="row">
        <AvatarImg url={user?.avatarUrl} name={user?.nickname ?? user?.email} size={48} />
        <strong>{user?.nickname || user?.email || "Unknown"}</strong> <Dot s={presence.status} />
      </div>
      <div className="row" role="group" aria-label="Presence mode">
        <button aria-pressed={presence.mode === "system"} onClick={() => presence.setMode("system")}>System</button>
        <button aria-pressed={presence.mode === "manual"} onClick={() => presence.setMode("manual")}>Manual</button>
      </div>
      {presence.mode === "system" ? (
        <p className="row"><Dot s={presence.status} /> {STATUSES.find((s) => s[0] === presence.status)?.[1]} <small className="muted">Managed automatically by the system</small></p>
      ) : (
        STATUSES.map(([v, l, d]) => (
          <label key={v} className="row"><input type="radio" checked={presence.status === v} onChange={() => presence.choose(v)} /> <Dot s={v} /> {l} <small className="muted">{d}</small></label>
        ))
      )}
      <button onClick={() => setSub({ k: "settings" })}>Communication Settings</button>
      <button onClick={() => setSub({ k: "blocked" })}>Blocked Users</button>
    </div>
  );
}

function SettingsView({ onBack }: { onBack(): void }) {
  const client = useBackend();
  const p = useQuery<Prefs | null>("userPreferences.getMyPreferences", {});
  const [local, setLocal] = useState<Prefs>({});
  const v: Prefs = { friendRequestPolicy: "everyone", doNotDisturb: false, allowProfileView: "public", allowPostViewOnProfile: "public", allowGameCollectionViewed: "nobody", ...(p ?? {}), ...local };
  const off = p === undefined;
  const set = (k: keyof Prefs, val: unknown) => {
    setLocal((s) => ({ ...s, [k]: val }));
    client.mutation("userPreferences.updatePreferences", { [k]: val }).catch(() => {});
  };
  const vis: [string, string][] = [["public", "Everyone"], ["follower-only", "Followers"], ["friend", "Friends"], ["private", "Only me"]];
  const sel = (label: string, k: keyof Prefs, opts: [string, string][]) => (
    <label className="col">{label}
      <select aria-label={label} disabled={off} value={String(v[k])} onChange={(e) => set(k, e.target.value)}>{opts.map(([o, l]) => <option key={o} value={o}>{l}</option>)}</select>
    </label>
  );
  return (
    <div className="col">
      <Back label="Back" onClick={onBack} />
      <h3>Settings</h3>
      <strong>Friend Requests</strong>
      <small className="muted">Choose who can send you friend requests</small>
      {([["everyone", "Everyone", "Anyone on the platform can send you a request"], ["friends_of_friends", "Friends of friends", "Only people who share a mutual friend"], ["nobody", "Nobody", "No one can send you friend requests"]] as const).map(([o, l, d]) => (
        <label key={o} className="row"><input type="radio" disabled={off} checked={v.friendRequestPolicy === o} onChange={() => set("friendRequestPolicy", o)} /> {l} <small className="muted">{d}</small></label>
      ))}
      {v.friendRequestPolicy === "friends_of_friends" && <small>Only mutual friends of your existing friends can reach you.</small>}
      {v.friendRequestPolicy === "nobody" && <small>No one can send you new friend requests.</small>}
      <label className="row"><input type="checkbox" role="switch" disabled={off} checked={!!v.doNotDisturb} onChange={(e) => set("doNotDisturb", e.target.checked)} /> Do Not Disturb <small className="muted">Silence all incoming communication</small></label>
      {v.doNotDisturb && (
        <div className="col"><small>While active, the following are disabled</small><small>Direct messages · coming soon</small><small>Push notifications · coming soon</small></div>
      )}
      <strong>Privacy</strong>
      {sel("Profile Visibility", "allowProfileView", vis)}
      {sel("Profile Posts", "allowPostViewOnProfile", vis)}
      {sel("Game Collection", "allowGameCollectionViewed", [["friends", "Friends"], ["nobody", "Nobody"]])}
      {v.allowGameCollectionViewed === "friends" && <small>Only your friends can browse your game collection.</small>}
    </div>
  );
}

function useEndLoader(status: string, loadMore: (n: number) => void, n: number) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || status !== "CanLoadMore") return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && loadMore(n));
    io.observe(el);
    return () => io.disconnect();
  }, [status]); // eslint-disable-line react-hooks/exhaustive-deps
  return ref;
}

function BlockedView({ onBack, setSub }: { onBack(): void; setSub(s: Sub): void }) {
  const { results, status, loadMore } = usePaginatedQuery<ListUser>("friends.listBlockedUsers", {}, 20);
  const end = useEndLoader(status, loadMore, 20);
  return (
    <div className="col">
      <Back label="Back" onClick={onBack} />
      <h3>Blocked Users</h3>
      {status === "LoadingFirstPage" ? <p>Loading…</p> : results.length === 0 ? (
        <div className="col center"><strong>No blocked users</strong><span className="muted">Users you block will appear here</span></div>
      ) : (
        results.map((u) => (
          <button key={u._id} className="ghost row" onClick={() => setSub({ k: "card", user: { ...u, relationship: { status: "blocked" } }, back: "blocked" })}>
            <AvatarImg url={u.avatarUrl} name={u.nickname} /> {u.nickname} <small className="muted">@{u.identifier}</small>
          </button>
        ))
      )}
      <div ref={end} />
    </div>
  );
}

function FriendsTab({ sub, setSub, toAdd }: { sub: Sub; setSub(s: Sub): void; toAdd(): void }) {
  const client = useBackend();
  const friends = useQuery<ListUser[]>("friends.listFriends", {});
  const requests = useQuery<ListUser[]>("friends.listIncomingRequests", {});
  const convs = useQuery<Conversation[]>("chat.listConversations", {});
  const openChat = async (f: ListUser) => {
    setSub({ k: "opening" });
    try {
      const conversationId = await client.mutation<string>("chat.getOrCreateConversation", { friendProfileId: f._id });
      setSub({ k: "dm", conversationId, friend: { profileId: f._id, nickname: f.nickname, identifier: f.identifier, avatarUrl: f.avatarUrl } });
    } catch {
      setSub({ k: "list" });
    }
  };
  if (sub.k === "opening") return <p>Opening chat…</p>;
  if (sub.k === "dm") return <ChatView target={{ kind: "dm", conversationId: sub.conversationId }} title={sub.friend.nickname} handle={sub.friend.identifier} avatarUrl={sub.friend.avatarUrl} onBack={() => setSub({ k: "list" })} emptyText="Send a message to start chatting" />;
  if (sub.k === "request") return <RequestDetail user={sub.user} onBack={() => setSub({ k: "list" })} />;
  if (sub.k === "manage") return <ManageFriends friends={friends ?? []} onBack={() => setSub({ k: "list" })} />;
  if (friends === undefined || requests === undefined) return <p>Loading…</p>;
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
          <button key={f._id} className="ghost row" data-testid="friend-row" onClick={() => void openChat(f)}>
            <AvatarImg url={f.avatarUrl} name={f.nickname} /> <Dot s={f.presenceStatus} />
            <span className="col" style={{ gap: 0, alignItems: "flex-start" }}><span>{f.nickname}</span><small className="muted">{c?.lastMessagePreview ?? ""}</small></span>
            {badge && <span className="badge">{badge}</span>}
          </button>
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
      {err && <p className="error">{err}</p>}
    </div>
  );
}

function ManageFriends({ friends, onBack }: { friends: ListUser[]; onBack(): void }) {
  const client = useBackend();
  const [ask, setAsk] = useState<{ u: ListUser; kind: "remove" | "block" } | null>(null);
  const [gone, setGone] = useState<Set<string>>(new Set());
  const left = friends.filter((f) => !gone.has(f._id));
  const run = async () => {
    if (!ask) return;
    const { u, kind } = ask;
    setAsk(null);
    try {
      if (kind === "remove") await client.mutation("friends.removeFriend", { friendshipId: u.friendshipId ?? u.relationship?.friendshipId });
      else await client.mutation("friends.blockUser", { targetProfileId: u._id });
      const next = new Set(gone).add(u._id);
      setGone(next);
      if (friends.every((f) => next.has(f._id))) onBack();
    } catch (e) {
      alert(failureText(e, "Something went wrong. Please try again."));
    }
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
        </div>
      ))}
    </div>
  );
}

function AddFriendsTab({ sub, setSub }: { sub: Sub; setSub(s: Sub): void }) {
  const [text, setText] = useState("");
  const [q, setQ] = useState("");
  useEffect(() => {
    const t = setTimeout(() => setQ(text.trim()), 400);
    return () => clearTimeout(t);
  }, [text]);
  const results = useQuery<ListUser[]>("friends.searchUsers", q.length >= 2 ? { searchQuery: q } : "skip");
  if (sub.k === "card") return <UserCard user={sub.user} backLabel="Search results" onBack={() => setSub({ k: "list" })} />;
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

function UserCard({ user, backLabel, onBack }: { user: ListUser; backLabel: string; onBack(): void }) {
  const client = useBackend();
  const [rel, setRel] = useState(user.relationship ?? { status: "none" as Rel });
  const [err, setErr] = useState<string | null>(null);
  const [ask, setAsk] = useState(false);
  const call = async (fn: string, args: Record<string, unknown>, next: Rel, fallback = "Something went wrong. Please try again.") => {
    setErr(null);
    try {
      const r = await client.mutation<{ friendshipId?: string } | string | null>(fn, args);
      setRel({ status: next, friendshipId: typeof r === "object" && r?.friendshipId ? r.friendshipId : typeof r === "string" ? r : rel.friendshipId });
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
      {err && <p className="error">{err}</p>}
    </div>
  );
}

function ClubsTab({ sub, setSub }: { sub: Sub; setSub(s: Sub): void }) {
  const clubs = useQuery<JoinedClub[]>("club.listJoinedChatClubs", {});
  if (sub.k === "club") return <ChatView target={{ kind: "club", clubId: sub.club.id, role: sub.club.role }} title={sub.club.name} avatarUrl={assetUrl(sub.club.clubAvatarUrl)} onBack={() => setSub({ k: "list" })} emptyText="Be the first to say hello to the club" />;
  if (clubs === undefined) return <p>Loading…</p>;
  if (!clubs.length)
    return (
      <div className="col center"><strong>No club chats yet</strong><p className="muted">Join a club with chat enabled to hang out with other members in a group chat.</p></div>
    );
  return (
    <div className="col">
      <strong>Joined Clubs ({clubs.length})</strong>
      {clubs.map((c) => (
        <button key={c.id} className="ghost row" onClick={() => setSub({ k: "club", club: c })}>
          <AvatarImg url={assetUrl(c.clubAvatarUrl)} name={c.name} /> <span>{c.name}</span> <small className="muted">{c.memberCount ?? 0} members · {c.roleName ?? ""}</small>
        </button>
      ))}
    </div>
  );
}

export function ChatButton() {
  const open = useModalStore((s) => s.open);
  const n = useQuery<number>("chat.getUnreadCount", {});
  const b = unreadBadge(n);
  return (
    <button className="ghost" aria-label={b ? `Messages, ${b} unread` : "Messages"} onClick={() => open("CommunicationPanel")} style={{ position: "relative" }}>
      <Icon name="chat" />{b && <span className="badge" data-testid="unread-count" style={{ position: "absolute", top: -6, right: -6, background: "var(--destructive)", color: "#fff" }}>{b}</span>}
    </button>
  );
}

interface Notification { _id: string; conversationId: string; kind?: string; sender: { profileId: string; nickname: string; identifier?: string; avatarUrl?: string } }
let dismissedId: string | null = null;

/** The new-message toast; always mounted. */
export function NewMessageToast() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const n = useQuery<Notification | null>("chat.getLatestUnreadNotification", signedIn ? {} : "skip");
  const convs = useQuery<Conversation[]>("chat.listConversations", signedIn ? {} : "skip");
  const floating = useFloatingDm();
  const [, force] = useState(0);
  const [hover, setHover] = useState(false);
  const dismiss = () => {
    dismissedId = n?._id ?? null;
    force((x) => x + 1);
  };
  const show = !!n && n._id !== dismissedId && floating.dm?.conversationId !== n.conversationId;
  useEffect(() => {
    if (!show || hover) return;
    const t = setTimeout(dismiss, 5000);
    return () => clearTimeout(t);
  }, [show, hover, n?._id]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!show || !n) return null;
  const preview = convs?.find((c) => c._id === n.conversationId)?.lastMessagePreview;
  return (
    <div className="card toast-card" role="status" data-testid="message-toast" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} style={{ position: "fixed", bottom: 16, insetInlineEnd: 16, zIndex: 70, width: 300, cursor: "pointer" }}
      onClick={() => (floating.set({ conversationId: n.conversationId, friend: n.sender }), dismiss())}>
      <div className="row">
        <AvatarImg url={n.sender.avatarUrl} name={n.sender.nickname} />
        <strong>{n.sender.nickname}</strong>{n.kind === "chat_mention" && <small> · mentioned you</small>}
        <button className="ghost" aria-label="Dismiss" onClick={(e) => (e.stopPropagation(), dismiss())}>✕</button>
      </div>
      <small>{preview || "Sent you a message"}</small>
      <div className="progress"><div style={{ width: "100%", transition: hover ? "none" : "width 5s linear" }} /></div>
    </div>
  );
}

export function FloatingDm() {
  const { dm, set } = useFloatingDm();
  if (!dm) return null;
  return (
    <div className="card" style={{ position: "fixed", bottom: 16, insetInlineEnd: 16, zIndex: 65, width: 340 }} data-testid="floating-dm">
      <ChatView compact target={{ kind: "dm", conversationId: dm.conversationId }} title={dm.friend.nickname} handle={dm.friend.identifier} avatarUrl={dm.friend.avatarUrl} onBack={() => set(null)} emptyText="Send a message to start chatting" />
    </div>
  );
}

interface AuthorInfo { _id: string; nickname: string; identifier: string; avatarUrl?: string; backgroundUrl?: string; bio?: string; location?: string; officialAt?: number; isOwner?: boolean; canViewGameCollection?: boolean; relationship?: { status: Rel; friendshipId?: string } }

export function AuthorInfoDialog({ params }: { params: ModalParams }) {
  const client = useBackend();
  const close = useModalStore((s) => s.close);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const a = useQuery<AuthorInfo | null>("users.getAuthorInfo", { userId: params.userId });
  const coll = useQuery<{ allowed: boolean; games: { _id: string; slug: string; title: string; thumbnailUrl?: string }[] } | null>("purchases.listUserGameCollection", a?.canViewGameCollection ? { profileId: a._id } : "skip");
  const [rel, setRel] = useState<{ status: Rel; friendshipId?: string } | null>(null);
  const [err, setErr] = useState<string | null>(null);
  if (a === undefined) return <Modal label="Author"><Spinner /></Modal>;
  if (a === null) return <Modal label="Author"><strong>User not found</strong><p className="muted">This account may have been deactivated.</p></Modal>;
  const r = rel ?? a.relationship ?? { status: "none" as Rel };
  const act = async (fn: string, args: Record<string, unknown>, next: Rel) => {
    setErr(null);
    try {
      const res = await client.mutation<{ friendshipId?: string } | null>(fn, args);
      setRel({ status: next, friendshipId: res?.friendshipId ?? r.friendshipId });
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
          {r.status === "none" && <button className="primary" onClick={() => void act("friends.sendRequest", { recipientId: a._id }, "pending_sent")}>Add Friend</button>}
          {r.status === "pending_sent" && <><span>Request sent</span><button onClick={() => void act("friends.cancelRequest", fid, "none")}>Cancel Request</button></>}
          {r.status === "pending_received" && <><button className="primary" onClick={() => void act("friends.acceptRequest", fid, "friends")}>Accept Request</button><button onClick={() => void act("friends.denyRequest", fid, "none")}>Deny</button></>}
          {r.status === "friends" && <><button onClick={() => void act("friends.removeFriend", fid, "none")}>Remove from Friend</button><button onClick={() => void act("friends.blockUser", { targetProfileId: a._id }, "blocked")}>Block</button></>}
          {r.status === "blocked" && <button onClick={() => void act("friends.unblockUser", { targetProfileId: a._id }, "none")}>Unblock</button>}
        </div>
      )}
      {err && <p className="error">{err}</p>}
      {a.canViewGameCollection && (coll === undefined ? <Spinner /> : coll?.allowed && (
        <div className="col">
          <strong>Game collection ({coll.games.length})</strong>
          {coll.games.length === 0 ? <span className="muted">No games yet</span> : (
            <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fill,minmax(80px,1fr))" }}>
              {coll.games.map((g) => <Link key={g._id} to={`/games/${g.slug}`} onClick={close} className="col"><img className="cover" src={assetUrl(g.thumbnailUrl)} alt="" /><small>{g.title}</small></Link>)}
            </div>
          )}
        </div>
      ))}
    </Modal>
  );
}
