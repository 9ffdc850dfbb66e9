// Pieces of the communication panel: relations, presence, the tab frame and
// confirmations.
import { useEffect, useRef, useState } from "react";
import { useBackend } from "../../../shared/backend/react";
import { id, num, oneOf, opt, record, text } from "../../../shared/backend/answers";
import { AWAY_AFTER_MS } from "../../../shared/lib/rules";
import { type Friend } from "./chat";

export type Rel = "none" | "pending_sent" | "pending_received" | "friends" | "blocked";

export interface Relationship { status: Rel; friendshipId?: string }
export const Relationship = record<Relationship>({ status: oneOf("none", "pending_sent", "pending_received", "friends", "blocked"), friendshipId: opt(id) });

/** A user of the friends, requests, search and blocked lists. */
export interface ListUser { _id: string; nickname: string; identifier?: string; avatarUrl?: string; relationship?: Relationship; presenceStatus?: string; friendshipId?: string }
export const ListUser = record<ListUser>({
  _id: id, nickname: text, identifier: opt(text), avatarUrl: opt(text), relationship: opt(Relationship), presenceStatus: opt(text), friendshipId: opt(id),
});

/**
 * The relationship to another user as a card shows it: the backend's answer
 * (`live`, read again after each action), with the status the user's last
 * action set until that answer changes. The friend actions answer nothing
 * the card could use, so the friendship's id always comes from the answer.
 */
export function useRelationship(live: Relationship | undefined) {
  const basis = JSON.stringify(live ?? null);
  const [moved, setMoved] = useState<{ status: Rel; basis: string } | null>(null);
  const status = moved && moved.basis === basis ? moved.status : live?.status ?? "none";
  return { status, friendshipId: live?.friendshipId, moveTo: (next: Rel) => setMoved({ status: next, basis }) };
}

export interface Conversation { _id: string; friendId: string; lastMessagePreview?: string; unreadCount?: number }
export const Conversation = record<Conversation>({ _id: id, friendId: id, lastMessagePreview: opt(text), unreadCount: opt(num) });

const dotTone = (s?: string) => (s === "online" ? "#16a34a" : s === "away" ? "#d97706" : "#9ca3af");

export const Dot = ({ s }: { s?: string }) => <span className="dot" style={{ color: dotTone(s) }} aria-label={s ?? "offline"} />;

/** Presence while the panel is open: heartbeats, away after a long blur, manual choice, offline at the end. */
export function usePresence(active: boolean) {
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

export type Sub =
  | { k: "list" }
  | { k: "settings" }
  | { k: "blocked" }
  | { k: "request"; user: ListUser }
  | { k: "manage" }
  | { k: "card"; user: ListUser; back: string }
  | { k: "dm"; conversationId: string; friend: Friend }
  | { k: "club"; club: JoinedClub }
  | { k: "opening" };

/** A club with chat the user joined, as `club.listJoinedChatClubs` gives it (role: its number, see CLUB_ROLES). */
export interface JoinedClub { _id: string; name: string; clubAvatarUrl?: string; memberCount?: number; role?: number }
export const JoinedClub = record<JoinedClub>({ _id: id, name: text, clubAvatarUrl: opt(text), memberCount: opt(num), role: opt(num) });

export const Back = ({ label, onClick }: { label: string; onClick(): void }) => <button className="ghost" onClick={onClick}>← {label}</button>;
