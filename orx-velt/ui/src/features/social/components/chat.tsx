// Direct-message and club-chat views: live message pages, read marks,
// composer with emoji, attachment and reply, reactions and deletion. Message
// bodies and names are rendered as text only.
import { Fragment, useEffect, useLayoutEffect, useRef, useState } from "react";
import { create } from "zustand";
import { useBackend, usePaginatedQuery, useQuery, useRefusal } from "../../../shared/backend/react";
import { uploadThrough } from "../../../shared/backend/upload";
import { id, list, mapped, num, oneOf, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { attachmentKind, checkUpload, cutMessage, daySeparator, dmAttachmentRule, groupReactions, MESSAGE_MAX, reactionOp, shortTime, showRemaining } from "../../../shared/lib/rules";
import { Icon } from "../../../shared/components/icons";
import { ErrorText, Loading, MenuButton } from "../../../shared/components/ui";

export const REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🔥", "🎉", "👏"];
export const EMOJI = "😀 😃 😄 😁 😆 😅 🤣 😂 🙂 😇 😍 🥰 😘 🤩 😋 😜 😝 🤑 🤗 🤔 😐 😑 😶 😏 😒 🙄 😬 😔 😪 😴 😷 🤒 🤕 🤢 🤧 🥵 😎 🤓 🧐 🥳 😵 🤯 🤠 👋 🤚 🖐 ✋ 👌 ✌ 🤞 👍 👎 ✊ 👏 🙌 🙏 👈 👉 👆 👇 ❤️ 🧡 💛 💚 💙 💜 🖤 💔 💥 💫 ⭐ 🌟 ✨ 🔥 💯 🎉 🎊 🎯 🏆 💎 🔑 💡 🎵 🎶 🌈 ☀️ 🌙 ❄️ 💧 🌊 🌺 🌸 🍀 🍕 🍔 ☕".split(" ");

export interface Attachment { kind: "image" | "gif" | "video"; storageKey: string; publicUrl: string; mimeType: string }
const Attachment = record<Attachment>({ kind: oneOf("image", "gif", "video"), storageKey: text, publicUrl: text, mimeType: text });
export interface Message {
  _id: string;
  _creationTime: number;
  senderId: string;
  senderNickname?: string;
  body: string;
  attachments: Attachment[];
  replyTo?: { messageId: string; senderNickname: string; bodyPreview: string };
  reactions: { emoji: string; profileId: string }[];
  deletedAt?: number;
}
/** A message of a page of messages; one without a body (an attachment alone) has the empty one. */
const Message = mapped(
  record<Omit<Message, "body"> & { body?: string }>({
    _id: id, _creationTime: num, senderId: id, senderNickname: opt(text), body: opt(text), attachments: list(Attachment),
    replyTo: opt(record({ messageId: id, senderNickname: text, bodyPreview: text })), reactions: list(record({ emoji: text, profileId: id })), deletedAt: opt(num),
  }),
  (m): Message => ({ ...m, body: m.body ?? "" }),
);
/** A conversation's participants and how far each has read. */
const ConversationReads = record<{ participantA: string; participantB: string; lastReadAtA?: number; lastReadAtB?: number }>({ participantA: id, participantB: id, lastReadAtA: opt(num), lastReadAtB: opt(num) });
export interface Friend { profileId: string; nickname: string; identifier?: string; avatarUrl?: string }

/** The floating direct message: one conversation shown in a small window, or none. */
export const useFloatingDm = create<{ dm: { conversationId: string; friend: Friend } | null; set(dm: { conversationId: string; friend: Friend } | null): void }>((set) => ({
  dm: null,
  set: (dm) => set({ dm }),
}));

export function AvatarImg({ url, name, size = 32 }: { url?: string; name?: string; size?: number }) {
  return <span className="avatar" style={{ width: size, height: size }}>{url ? <img src={url} alt="" width={size} height={size} /> : (name?.[0] ?? "?").toUpperCase()}</span>;
}

type Target = { kind: "dm"; conversationId: string } | { kind: "club"; clubId: string; role?: number };

export function ChatView({ target, title, handle, avatarUrl, compact, onBack, emptyText }: { target: Target; title: string; handle?: string; avatarUrl?: string; compact?: boolean; onBack(): void; emptyText: string }) {
  const client = useBackend();
  const me = useAuthStore((s) => s.user?.convexId ?? "");
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const dm = target.kind === "dm";
  const ns = dm ? "chat" : "clubChat";
  const idArg = dm ? { conversationId: target.conversationId } : { clubId: target.clubId };
  const conv = useQuery("chat.getConversation", dm ? idArg : "skip", ConversationReads);
  const { results, status, loadMore } = usePaginatedQuery(`${ns}.listMessages`, idArg, 25, Message);
  // Oldest message first.
  const messages = [...results].sort((a, b) => a._creationTime - b._creationTime);
  const otherRead = conv ? (conv.participantA === me ? conv.lastReadAtB : conv.lastReadAtA) ?? 0 : 0;
  const listRef = useRef<HTMLDivElement>(null);
  const scrollAfterSend = useRef(false);
  const keepFrom = useRef<number | null>(null);
  const [text, setText] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [reply, setReply] = useState<Message | null>(null);
  const [sending, setSending] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const attach = useRef<HTMLInputElement>(null);
  const count = results.length;
  useEffect(() => {
    if (!count) return;
    client.mutation(`${ns}.markAsRead`, idArg).catch(() => {});
  }, [count]); // eslint-disable-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (keepFrom.current != null) {
      el.scrollTop = el.scrollHeight - keepFrom.current;
      keepFrom.current = null;
    } else if (scrollAfterSend.current || status !== "LoadingMore") {
      el.scrollTop = el.scrollHeight;
      scrollAfterSend.current = false;
    }
  }, [count]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(120, el.scrollHeight)}px`;
  }, [text]);
  const canDeleteOthers = target.kind === "club" && (target.role ?? 0) >= 3;
  const send = async () => {
    if (sending || (!text.trim() && !file) || !signedIn) return;
    setSending(true);
    try {
      let attachments: Attachment[] | undefined;
      if (file) {
        const u = await uploadThrough(client, "storage.getDmAttachmentUploadUrl", {}, file);
        attachments = [{ kind: attachmentKind(file.type), storageKey: u.storageKey, publicUrl: u.publicUrl ?? "", mimeType: file.type }];
      }
      const replyTo = reply ? { messageId: reply._id, senderNickname: reply.senderId === me ? "you" : reply.senderNickname ?? title, bodyPreview: reply.body.slice(0, 100) || "📎 Attachment" } : undefined;
      await client.mutation(`${ns}.sendMessage`, { ...idArg, body: text.trim(), ...(attachments ? { attachments } : {}), ...(replyTo ? { replyTo } : {}) });
      setText("");
      setFile(null);
      setReply(null);
      scrollAfterSend.current = true;
    } catch (e) {
      alert((e as Error).message || "Failed to send message");
    } finally {
      setSending(false);
    }
  };
  // A reaction the backend refuses is told under the message's actions.
  const refusal = useRefusal();
  const react = (m: Message, e: string) => {
    const op = reactionOp(m.reactions, e, me);
    void refusal.run(m._id, () => client.mutation(`${ns}.${op === "add" ? "addReaction" : "removeReaction"}`, { messageId: m._id, emoji: e }), "Could not react to this message");
  };
  const del = (m: Message) => client.mutation(`${ns}.deleteMessage`, { messageId: m._id }).catch((e) => alert((e as Error).message || "Cannot delete this message"));
  const insertEmoji = (e: string) => {
    const el = box.current;
    const at = el?.selectionStart ?? text.length;
    setText(cutMessage(text.slice(0, at) + e + text.slice(at)));
  };
  let lastDay = "";
  return (
    <div className="col chat" data-testid="chat-view" style={{ height: compact ? 420 : 520 }}>
      <div className="row">
        <button className="ghost" aria-label="Back" onClick={onBack}>←</button>
        <AvatarImg url={avatarUrl} name={title} />
        <div className="col" style={{ gap: 0 }}><strong>{title}</strong>{handle && <small className="muted">@{handle}</small>}</div>
      </div>
      <div ref={listRef} className="col" style={{ flex: 1, overflow: "auto" }} data-testid="messages">
        {status === "CanLoadMore" && (
          <button className="ghost" onClick={() => ((keepFrom.current = (listRef.current?.scrollHeight ?? 0) - (listRef.current?.scrollTop ?? 0)), loadMore(25))}>Load earlier messages</button>
        )}
        {status === "LoadingFirstPage" ? <Loading /> : messages.length === 0 ? (
          <div className="center col"><strong>{title}</strong><span className="muted">{emptyText}</span></div>
        ) : (
          messages.map((m) => {
            const day = daySeparator(m._creationTime);
            const sep = day !== lastDay ? ((lastDay = day), <div className="muted" style={{ textAlign: "center" }}>{day}</div>) : null;
            const mine = m.senderId === me;
            const deleted = m.deletedAt != null;
            return (
              <Fragment key={m._id}>
                {sep}
                <div className="col" data-testid="message" style={{ alignItems: mine ? "flex-end" : "flex-start", gap: ".2rem" }}>
                  {!dm && !mine && <small className="muted">{m.senderNickname}</small>}
                  <div className="card" style={{ padding: ".4rem .7rem", maxWidth: "80%" }}>
                    {m.replyTo && !deleted && <small className="muted">↩ {m.replyTo.senderNickname}: {m.replyTo.bodyPreview}</small>}
                    {deleted ? (
                      <em className="muted">Message deleted</em>
                    ) : (
                      <>
                        {m.attachments.map((a) => (a.kind === "video" ? <video key={a.storageKey} src={a.publicUrl} controls style={{ maxWidth: 240 }} /> : <img key={a.storageKey} src={a.publicUrl} alt="" style={{ maxWidth: 240 }} />))}
                        {m.body && <span style={{ whiteSpace: "pre-wrap" }} data-testid="message-body">{m.body}</span>}
                      </>
                    )}
                  </div>
                  {!deleted && m.reactions.length > 0 && (
                    <div className="row">
                      {groupReactions(m.reactions, me).map((g) => (
                        <button key={g.emoji} className={g.mine ? "chip primary" : "chip"} onClick={() => react(m, g.emoji)}>{g.emoji} {g.count}</button>
                      ))}
                    </div>
                  )}
                  <small className="muted" data-testid="message-meta">
                    {shortTime(m._creationTime)} {mine && !deleted && (dm && m._creationTime <= otherRead ? <span data-testid="read-mark">✓✓</span> : <span data-testid="read-mark">✓</span>)}
                  </small>
                  {!deleted && signedIn && (
                    <div className="row" style={{ gap: ".2rem" }}>
                      <MenuButton label="React" content="React" menuLabel="Reactions" orientation="horizontal" menuClassName={mine ? undefined : "menu-start"}>
                        {REACTIONS.map((e) => <button key={e} role="menuitem" className="ghost" onClick={() => react(m, e)}>{e}</button>)}
                      </MenuButton>
                      <button className="ghost" onClick={() => setReply(m)}>Reply</button>
                      {(mine || canDeleteOthers) && <button className="ghost" onClick={() => void del(m)}>Delete</button>}
                    </div>
                  )}
                  {refusal.failure(m._id) && <ErrorText as="small">{refusal.failure(m._id)}</ErrorText>}
                </div>
              </Fragment>
            );
          })
        )}
      </div>
      {reply && (
        <div className="row muted">
          Replying to {reply.senderId === me ? "you" : reply.senderNickname ?? title}: {reply.body.slice(0, 100) || "📎 Attachment"}
          <button className="ghost" aria-label="Cancel reply" onClick={() => setReply(null)}>✕</button>
        </div>
      )}
      {file && (
        <div className="row">
          <span className="chip">{file.name}</span>
          <button className="ghost" aria-label="Remove attachment" onClick={() => setFile(null)}>✕</button>
        </div>
      )}
      <div className="row" style={{ flexWrap: "nowrap", position: "relative" }}>
        <MenuButton label="Emoji" content={<Icon name="smile" />} orientation="horizontal" menuClassName="menu-start menu-above" menuStyle={{ width: 320, maxWidth: "80vw", maxHeight: 240, overflowY: "auto" }}>
          {EMOJI.map((e, i) => <button key={i} role="menuitem" className="ghost" onClick={() => insertEmoji(e)}>{e}</button>)}
        </MenuButton>
        {/* A button, so that Tab reaches it and Enter or Space opens the file chooser; the input itself stays hidden. */}
        <button type="button" className="ghost" title="Attach image or video" aria-label="Attach image or video" onClick={() => attach.current?.click()}>
          <Icon name="paperclip" />
        </button>
        <input
          ref={attach}
          type="file"
          hidden
          accept="image/*,video/*"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (!f) return;
            const err = checkUpload(f, dmAttachmentRule);
            if (err) return alert(err);
            setFile(f);
          }}
        />
        <textarea
          ref={box}
          rows={1}
          aria-label="Message"
          placeholder={`Message ${title}…`}
          value={text}
          maxLength={MESSAGE_MAX}
          style={{ flex: 1, resize: "none", maxHeight: 120 }}
          onChange={(e) => setText(cutMessage(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button className="primary" aria-label="Send (Enter)" title="Send (Enter)" disabled={sending || !signedIn || (!text.trim() && !file)} onClick={() => void send()}><Icon name="send" /></button>
      </div>
      {showRemaining(text) && <small className="muted">{MESSAGE_MAX - text.length}</small>}
    </div>
  );
}
