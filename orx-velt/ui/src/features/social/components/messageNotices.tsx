// New direct messages outside the panel: the toast and the floating chat.
import { useEffect, useState } from "react";
import { useListQuery, useQuery } from "../../../shared/backend/react";
import { id, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { AvatarImg, ChatView, useFloatingDm } from "./chat";
import { Conversation } from "./panelParts";

/** The latest unread message's notice, as the backend gives it. */
interface Notification { _id: string; conversationId: string; kind?: string; senderNickname?: string; senderIdentifier?: string; senderAvatarUrl?: string }
const Notification = record<Notification>({ _id: id, conversationId: id, kind: opt(text), senderNickname: opt(text), senderIdentifier: opt(text), senderAvatarUrl: opt(text) });

let dismissedId: string | null = null;

/** The new-message toast; always mounted. */
export function NewMessageToast() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const n = useQuery("chat.getLatestUnreadNotification", signedIn ? {} : "skip", Notification);
  const convs = useListQuery("chat.listConversations", signedIn ? {} : "skip", Conversation);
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
  const conv = convs?.find((c) => c._id === n.conversationId);
  // The sender is the friend of the conversation.
  const friend = { profileId: conv?.friendId ?? "", nickname: n.senderNickname ?? "", identifier: n.senderIdentifier, avatarUrl: n.senderAvatarUrl };
  return (
    <div className="card toast-card" role="status" data-testid="message-toast" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} style={{ position: "fixed", bottom: 16, insetInlineEnd: 16, zIndex: 70, width: 300, cursor: "pointer" }}
      onClick={() => (floating.set({ conversationId: n.conversationId, friend }), dismiss())}>
      <div className="row">
        <AvatarImg url={friend.avatarUrl} name={friend.nickname} />
        <strong>{friend.nickname}</strong>{n.kind === "chat_mention" && <small> · mentioned you</small>}
        <button className="ghost" aria-label="Dismiss" onClick={(e) => (e.stopPropagation(), dismiss())}>✕</button>
      </div>
      <small>{conv?.lastMessagePreview || "Sent you a message"}</small>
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
