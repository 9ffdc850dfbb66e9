// The header button that opens the communication panel, with its unread
// badge.
import { useQuery } from "../../../shared/backend/react";
import { num } from "../../../shared/backend/answers";
import { unreadBadge } from "../../../shared/lib/rules";
import { useModalStore } from "../../../shared/stores/modal";
import { Icon } from "../../../shared/components/icons";

export function ChatButton() {
  const open = useModalStore((s) => s.open);
  const n = useQuery("chat.getUnreadCount", {}, num);
  const b = unreadBadge(n ?? undefined);
  return (
    <button className="ghost" aria-label={b ? `Messages, ${b} unread` : "Messages"} onClick={() => open("CommunicationPanel")} style={{ position: "relative" }}>
      <Icon name="chat" />{b && <span className="badge" data-testid="unread-count" style={{ position: "absolute", top: -6, right: -6, background: "var(--destructive)", color: "#fff" }}>{b}</span>}
    </button>
  );
}
