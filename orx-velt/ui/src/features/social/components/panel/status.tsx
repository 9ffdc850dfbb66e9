// The panel's status tab: presence, settings and blocked users.
import { useState } from "react";
import { useBackend, useEndLoader, usePaginatedQuery, useQuery, useRefusal } from "../../../../shared/backend/react";
import { ErrorText, Loading } from "../../../../shared/components/ui";
import { shownName, useAuthStore } from "../../../auth/store";
import { AvatarImg } from "../chat";
import { Back, Dot, ListUser, type Sub, usePresence } from "../panelParts";
import { bool, opt, record, text } from "../../../../shared/backend/answers";
import { UserCard } from "./friends";

interface Prefs { friendRequestPolicy?: string; doNotDisturb?: boolean; allowProfileView?: string; allowPostViewOnProfile?: string; allowGameCollectionViewed?: string }
const Prefs = record<Prefs>({ friendRequestPolicy: opt(text), doNotDisturb: opt(bool), allowProfileView: opt(text), allowPostViewOnProfile: opt(text), allowGameCollectionViewed: opt(text) });

const STATUSES: [string, string, string][] = [["online", "Online", "Visible to friends"], ["away", "Away", "Show as away"], ["offline", "Appear Offline", "Hidden from friends"]];

export function StatusTab({ presence, sub, setSub }: { presence: ReturnType<typeof usePresence>; sub: Sub; setSub(s: Sub): void }) {
  const user = useAuthStore((s) => s.user);
  if (sub.k === "settings") return <SettingsView onBack={() => setSub({ k: "list" })} />;
  if (sub.k === "blocked") return <BlockedView onBack={() => setSub({ k: "list" })} setSub={setSub} />;
  if (sub.k === "card") return <UserCard user={sub.user} backLabel="Blocked Users" onBack={() => setSub({ k: "blocked" })} />;
  return (
    <div className="col">
      <div className="row">
        <AvatarImg url={user?.avatarUrl} name={user ? shownName(user) : undefined} size={48} />
        <strong>{(user && shownName(user)) || "Unknown"}</strong> <Dot s={presence.status} />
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
  const p = useQuery("userPreferences.getMyPreferences", {}, Prefs);
  const [local, setLocal] = useState<Prefs>({});
  const v: Prefs = { friendRequestPolicy: "everyone", doNotDisturb: false, allowProfileView: "public", allowPostViewOnProfile: "public", allowGameCollectionViewed: "nobody", ...(p ?? {}), ...local };
  const off = p === undefined;
  // A change the backend refuses is told beside its control, which shows the stored value again.
  const refusal = useRefusal();
  const set = (k: keyof Prefs, val: unknown) => {
    setLocal((s) => ({ ...s, [k]: val }));
    void refusal.run(k, () => client.mutation("userPreferences.updatePreferences", { [k]: val }), "Could not save the setting. Please try again.").then(
      (ok) => ok || setLocal(({ [k]: mine, ...rest }) => (mine === val ? rest : { ...rest, [k]: mine })),
    );
  };
  const refused = (k: keyof Prefs) => refusal.failure(k) && <ErrorText as="small">{refusal.failure(k)}</ErrorText>;
  const vis: [string, string][] = [["public", "Everyone"], ["follower-only", "Followers"], ["friend", "Friends"], ["private", "Only me"]];
  const sel = (label: string, k: keyof Prefs, opts: [string, string][]) => (
    <label className="col">{label}
      <select aria-label={label} disabled={off} value={String(v[k])} onChange={(e) => set(k, e.target.value)}>{opts.map(([o, l]) => <option key={o} value={o}>{l}</option>)}</select>
      {refused(k)}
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
      {refused("friendRequestPolicy")}
      {v.friendRequestPolicy === "friends_of_friends" && <small>Only mutual friends of your existing friends can reach you.</small>}
      {v.friendRequestPolicy === "nobody" && <small>No one can send you new friend requests.</small>}
      <label className="row"><input type="checkbox" role="switch" disabled={off} checked={!!v.doNotDisturb} onChange={(e) => set("doNotDisturb", e.target.checked)} /> Do Not Disturb <small className="muted">Silence all incoming communication</small></label>
      {refused("doNotDisturb")}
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

function BlockedView({ onBack, setSub }: { onBack(): void; setSub(s: Sub): void }) {
  const { results, status, loadMore } = usePaginatedQuery("friends.listBlockedUsers", {}, 20, ListUser);
  const end = useEndLoader(status, loadMore, 20);
  return (
    <div className="col">
      <Back label="Back" onClick={onBack} />
      <h3>Blocked Users</h3>
      {status === "LoadingFirstPage" ? <Loading /> : results.length === 0 ? (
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
