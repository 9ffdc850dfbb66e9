// The communication panel: friends, clubs, add friends and status tabs.
import { useRef, useState } from "react";
import { useAuthStore } from "../../auth/store";
import { useModalStore } from "../../../shared/stores/modal";
import { DialogLoadingFrame, KeysNotKept, onBackdropPress, useDialogFocus } from "../../../shared/components/ui";
import { type Sub, usePresence } from "./panelParts";
import { StatusTab } from "./panel/status";
import { AddFriendsTab, FriendsTab } from "./panel/friends";
import { ClubsTab } from "./panel/ClubsTab";

type Tab = "a" | "b" | "club" | "c";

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
  // The keys typed while it opened wait for the tab's list (its Loading).
  const loading = useDialogFocus(ref, close);
  return (
    <div className="overlay" onMouseDown={onBackdropPress(close)}>
      <div className="modal" role="dialog" aria-modal="true" aria-label="Communication panel" ref={ref} tabIndex={-1} style={{ width: "min(94vw, 520px)" }}>
        <KeysNotKept />
        <nav className="tabs" role="tablist">
          {([["a", "Status"], ["b", "Friends"], ["club", "Clubs"], ["c", "Add Friends"]] as [Tab, string][]).map(([t, l]) => (
            <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? "primary" : "ghost"} onClick={() => go(t)}>{l}</button>
          ))}
        </nav>
        <div className={dir}>
          <DialogLoadingFrame value={loading}>
            {tab === "a" && <StatusTab presence={presence} sub={sub} setSub={setSub} />}
            {tab === "b" && <FriendsTab sub={sub} setSub={setSub} toAdd={() => go("c")} />}
            {tab === "club" && <ClubsTab sub={sub} setSub={setSub} />}
            {tab === "c" && <AddFriendsTab sub={sub} setSub={setSub} />}
          </DialogLoadingFrame>
        </div>
      </div>
    </div>
  );
}
